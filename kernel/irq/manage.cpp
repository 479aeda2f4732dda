/*
 * Line management shared by the configuration helpers: setting the
 * trigger type at the chip, and waiting for running handlers.
 */
#include "internals.h"

#include <asm/processor.h>
#include <tovek/errno.h>
#include <tovek/printk.h>

extern "C" {
int __irq_set_trigger(struct irq_desc *desc, unsigned long flags)
{
	struct irq_chip *chip = desc->irq_data.chip;
	bool unmask = false;

	if (!chip || !chip->irq_set_type)
		return 0; // the chip has no notion of trigger types
	if (chip->flags & IRQCHIP_SET_TYPE_MASKED) {
		if (!irqd_irq_masked(&desc->irq_data))
			mask_irq(desc);
		if (!irqd_irq_disabled(&desc->irq_data))
			unmask = true;
	}

	flags &= IRQ_TYPE_SENSE_MASK;
	int ret = chip->irq_set_type(&desc->irq_data, static_cast<unsigned int>(flags));
	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		irqd_clear_state(desc, IRQD_TRIGGER_MASK);
		irqd_set_state(desc, static_cast<unsigned int>(flags));
		[[fallthrough]];
	case IRQ_SET_MASK_OK_NOCOPY: {
		unsigned int type = irqd_get_trigger_type(&desc->irq_data);
		irq_settings_set_trigger_mask(desc, type);
		irqd_clear_state(desc, IRQD_LEVEL);
		irq_settings_clear(desc, IRQ_LEVEL);
		if (type & IRQ_TYPE_LEVEL_MASK) {
			irq_settings_set(desc, IRQ_LEVEL);
			irqd_set_state(desc, IRQD_LEVEL);
		}
		ret = 0;
		break;
	}
	default:
		pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pS)\n", flags,
		       desc->irq_data.irq, reinterpret_cast<void *>(chip->irq_set_type));
	}
	if (unmask)
		unmask_irq(desc);
	return ret;
}

void synchronize_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	bool inprogress;
	do {
		while (irqd_irq_inprogress(&desc->irq_data))
			cpu_relax();
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		inprogress = irqd_irq_inprogress(&desc->irq_data);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	} while (inprogress);
	// PENDING: waiting on wait_for_threads for running interrupt threads
	// (kernel threads); no line has a thread yet.
	WARN_ON_ONCE(atomic_read(&desc->threads_active));
}
}
