/*
 * The parent's side of a chained flow: a handler that demultiplexes a
 * child controller brackets its work so that the parent interrupt is
 * acknowledged (or masked) on entry and ended (or unmasked) on exit.
 */
#pragma once

#include <tovek/irq.h>
#include <tovek/irqdesc.h>

static inline void chained_irq_enter(struct irq_chip *chip, struct irq_desc *desc)
{
	// A fast-EOI parent needs only its end of interrupt, on exit.
	if (chip->irq_eoi)
		return;

	if (chip->irq_mask_ack) {
		chip->irq_mask_ack(&desc->irq_data);
	} else {
		chip->irq_mask(&desc->irq_data);
		if (chip->irq_ack)
			chip->irq_ack(&desc->irq_data);
	}
}

static inline void chained_irq_exit(struct irq_chip *chip, struct irq_desc *desc)
{
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
	else
		chip->irq_unmask(&desc->irq_data);
}
