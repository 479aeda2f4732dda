/*
 * The two placeholder controllers: no_irq_chip for lines nothing has
 * claimed yet, dummy_irq_chip for lines that need no hardware handling.
 */
#include "internals.h"

#include <tovek/kernel.h>

static void ack_bad(struct irq_data *data)
{
	struct irq_desc *desc = irq_data_to_desc(data);

	print_irq_desc(data->irq, desc);
	irq_err_count++;
}

static void noop(struct irq_data *data)
{
	(void)data;
}

static unsigned int noop_ret(struct irq_data *data)
{
	(void)data;
	return 0;
}

extern "C" {
struct irq_chip no_irq_chip = {
	.name = "none",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = ack_bad,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

struct irq_chip dummy_irq_chip = {
	.name = "dummy",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = noop,
	.irq_mask = noop,
	.irq_unmask = noop,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};
}
