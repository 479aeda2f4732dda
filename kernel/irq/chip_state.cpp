/*
 * The controller's internal state of a line (pending, active, masked)
 * and forwarding a line to a virtual CPU: each asks the first level of
 * the hierarchy, from the line towards the root, that implements it.
 */
#include "internals.h"

#include <tovek/errno.h>

extern "C" {
int __irq_get_irqchip_state(struct irq_data *data, enum irqchip_irq_state which, bool *state)
{
	for (; data; data = data->parent_data) {
		struct irq_chip *chip = data->chip;
		if (chip && chip->irq_get_irqchip_state)
			return chip->irq_get_irqchip_state(data, which, state);
	}
	return -EINVAL;
}

int irq_get_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool *state)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
	if (!desc)
		return -EINVAL;
	raw_spin_assert_held(&desc->lock);
	int err = __irq_get_irqchip_state(&desc->irq_data, which, state);
	irq_put_desc_busunlock(desc, flags);
	return err;
}

int irq_set_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool val)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
	if (!desc)
		return -EINVAL;
	raw_spin_assert_held(&desc->lock);
	int err = -EINVAL;
	for (struct irq_data *data = &desc->irq_data; data; data = data->parent_data) {
		struct irq_chip *chip = data->chip;
		if (chip && chip->irq_set_irqchip_state) {
			err = chip->irq_set_irqchip_state(data, which, val);
			break;
		}
	}
	irq_put_desc_busunlock(desc, flags);
	return err;
}

int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
	if (!desc)
		return -EINVAL;
	raw_spin_assert_held(&desc->lock);
	int ret = -ENOSYS;
	for (struct irq_data *data = &desc->irq_data; data; data = data->parent_data) {
		struct irq_chip *chip = data->chip;
		if (chip && chip->irq_set_vcpu_affinity) {
			ret = chip->irq_set_vcpu_affinity(data, vcpu_info);
			break;
		}
	}
	irq_put_desc_unlock(desc, flags);
	return ret;
}
}
