/*
 * Hierarchical interrupt domains: one level record per domain of a stack
 * for every interrupt, allocated, activated and freed across the stack;
 * levels pushed onto or popped off an existing interrupt.
 */
#include "internals.h"

#include <asm/barrier.h>
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/slab.h>

extern "C" {
struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq)
{
	for (struct irq_data *d = irq_get_irq_data(virq); d; d = d->parent_data)
		if (d->domain == domain)
			return d;
	return nullptr;
}

int irq_domain_set_hwirq_and_chip(struct irq_domain *domain, unsigned int virq,
				  irq_hw_number_t hwirq, struct irq_chip *chip, void *chip_data)
{
	struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq);
	if (!irq_data)
		return -ENOENT;
	irq_data->hwirq = hwirq;
	irq_data->chip = chip ? chip : &no_irq_chip;
	irq_data->chip_data = chip_data;
	return 0;
}

void irq_domain_set_info(struct irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq,
			 struct irq_chip *chip, void *chip_data, irq_flow_handler_t handler,
			 void *handler_data, const char *handler_name)
{
	irq_domain_set_hwirq_and_chip(domain, virq, hwirq, chip, chip_data);
	__irq_set_handler(virq, handler, 0, handler_name);
	irq_set_handler_data(virq, handler_data);
}

void irq_domain_reset_irq_data(struct irq_data *irq_data)
{
	irq_data->hwirq = 0;
	irq_data->chip = &no_irq_chip;
	irq_data->chip_data = nullptr;
}

int irq_domain_alloc_irqs_parent(struct irq_domain *domain, unsigned int irq_base,
				 unsigned int nr_irqs, void *arg)
{
	if (!domain->parent)
		return -ENOSYS;
	struct irq_domain *parent = domain->parent;
	if (!parent->ops || !parent->ops->alloc)
		return -ENOSYS;
	return parent->ops->alloc(parent, irq_base, nr_irqs, arg);
}

void irq_domain_free_irqs_parent(struct irq_domain *domain, unsigned int irq_base,
				 unsigned int nr_irqs)
{
	struct irq_domain *parent = domain->parent;
	if (!parent || !parent->ops || !parent->ops->free)
		return;
	for (unsigned int i = 0; i < nr_irqs; i++)
		if (irq_domain_get_irq_data(parent, irq_base + i))
			parent->ops->free(parent, irq_base + i, 1);
}

void irq_domain_free_irqs_common(struct irq_domain *domain, unsigned int virq,
				 unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq + i);
		if (irq_data)
			irq_domain_reset_irq_data(irq_data);
	}
	irq_domain_free_irqs_parent(domain, virq, nr_irqs);
}

void irq_domain_free_irqs_top(struct irq_domain *domain, unsigned int virq,
			      unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_set_handler_data(virq + i, nullptr);
		irq_set_handler(virq + i, nullptr);
	}
	irq_domain_free_irqs_common(domain, virq, nr_irqs);
}
}

/* The records below the descriptors' own levels. */
static void free_level_records(unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irq_data = irq_get_irq_data(virq + i);
		struct irq_data *tmp = irq_data->parent_data;

		irq_data->parent_data = nullptr;
		irq_data->domain = nullptr;
		while (tmp) {
			struct irq_data *next = tmp->parent_data;
			kfree(tmp);
			tmp = next;
		}
	}
}

static struct irq_data *add_level_record(struct irq_domain *domain, struct irq_data *child)
{
	auto *irq_data = static_cast<struct irq_data *>(
		kzalloc_node(sizeof(struct irq_data), GFP_KERNEL,
			     static_cast<int>(child->common->node)));
	if (irq_data) {
		child->parent_data = irq_data;
		irq_data->irq = child->irq;
		irq_data->common = child->common;
		irq_data->domain = domain;
	}
	return irq_data;
}

static int add_level_records(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irq_data = irq_get_irq_data(virq + i);
		irq_data->domain = domain;
		for (struct irq_domain *parent = domain->parent; parent; parent = parent->parent) {
			irq_data = add_level_record(parent, irq_data);
			if (!irq_data) {
				free_level_records(virq, i + 1);
				return -ENOMEM;
			}
		}
	}
	return 0;
}

/* Publish every level of a fully allocated interrupt in its domain's reverse map. */
static void publish_levels(unsigned int virq)
{
	for (struct irq_data *data = irq_get_irq_data(virq); data; data = data->parent_data) {
		struct irq_domain *domain = data->domain;
		domain->mapcount++;
		WARN_ON(irq_domain_set_mapping(domain, data->hwirq, data));
	}
	irq_clear_status_flags(virq, IRQ_NOREQUEST);
}

static void unpublish_levels(unsigned int virq)
{
	irq_set_status_flags(virq, IRQ_NOREQUEST);
	irq_set_chip_and_handler(virq, nullptr, nullptr);
	synchronize_irq(virq);
	// The line is quiet; only now may a lookup stop finding it.
	smp_mb();
	for (struct irq_data *data = irq_get_irq_data(virq); data; data = data->parent_data) {
		struct irq_domain *domain = data->domain;
		domain->mapcount--;
		irq_domain_clear_mapping(domain, data->hwirq);
	}
}

extern "C" {
int __irq_domain_alloc_irqs(struct irq_domain *domain, int irq_base, unsigned int nr_irqs,
			    int node, void *arg, bool realloc,
			    const struct irq_affinity_desc *affinity)
{
	int virq;

	if (!domain)
		domain = irq_default_domain;
	if (WARN(!domain, "domain is NULL; cannot allocate IRQ\n"))
		return -EINVAL;
	if (!domain->ops || !domain->ops->alloc)
		return -ENOSYS;

	bool own_descs = !(realloc && irq_base >= 0);
	if (own_descs) {
		virq = irq_domain_alloc_descs(irq_base, nr_irqs, 0, node, affinity);
		if (virq < 0)
			return virq;
	} else {
		virq = irq_base;
	}
	unsigned int base = static_cast<unsigned int>(virq);

	int ret = add_level_records(domain, base, nr_irqs);
	if (ret)
		goto out_free_desc;

	mutex_lock(&irq_domain_mutex);
	ret = domain->ops->alloc(domain, base, nr_irqs, arg);
	if (ret < 0) {
		mutex_unlock(&irq_domain_mutex);
		goto out_free_levels;
	}
	for (unsigned int i = 0; i < nr_irqs; i++)
		publish_levels(base + i);
	mutex_unlock(&irq_domain_mutex);
	return virq;

out_free_levels:
	free_level_records(base, nr_irqs);
out_free_desc:
	// Descriptors handed in for reuse belong to the caller.
	if (own_descs)
		irq_free_descs(base, nr_irqs);
	return ret;
}

void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs)
{
	struct irq_data *data = irq_get_irq_data(virq);

	if (WARN(!data || !data->domain || !data->domain->ops || !data->domain->ops->free,
		 "NULL pointer, cannot free irq\n"))
		return;
	struct irq_domain *domain = data->domain;

	mutex_lock(&irq_domain_mutex);
	for (unsigned int i = 0; i < nr_irqs; i++)
		unpublish_levels(virq + i);
	for (unsigned int i = 0; i < nr_irqs; i++)
		if (irq_domain_get_irq_data(domain, virq + i))
			domain->ops->free(domain, virq + i, 1);
	mutex_unlock(&irq_domain_mutex);

	free_level_records(virq, nr_irqs);
	irq_free_descs(virq, nr_irqs);
}
}

static void deactivate_levels(struct irq_data *irq_data)
{
	if (irq_data && irq_data->domain) {
		struct irq_domain *domain = irq_data->domain;
		if (domain->ops && domain->ops->deactivate)
			domain->ops->deactivate(domain, irq_data);
		if (irq_data->parent_data)
			deactivate_levels(irq_data->parent_data);
	}
}

/* Parents first: a level can only be programmed once the one below it is. */
static int activate_levels(struct irq_data *irq_data, bool reserve)
{
	int ret = 0;

	if (irq_data && irq_data->domain) {
		struct irq_domain *domain = irq_data->domain;
		if (irq_data->parent_data)
			ret = activate_levels(irq_data->parent_data, reserve);
		if (!ret && domain->ops && domain->ops->activate) {
			ret = domain->ops->activate(domain, irq_data, reserve);
			if (ret && irq_data->parent_data)
				deactivate_levels(irq_data->parent_data);
		}
	}
	return ret;
}

extern "C" {
int irq_domain_activate_irq(struct irq_data *irq_data, bool reserve)
{
	if (irqd_is_activated(irq_data))
		return 0;
	int ret = activate_levels(irq_data, reserve);
	if (!ret)
		irqd_set_activated(irq_data);
	return ret;
}

void irq_domain_deactivate_irq(struct irq_data *irq_data)
{
	if (irqd_is_activated(irq_data)) {
		deactivate_levels(irq_data);
		irqd_clr_activated(irq_data);
	}
}

int irq_domain_push_irq(struct irq_domain *domain, int virq, void *arg)
{
	struct irq_desc *desc = irq_to_desc(static_cast<unsigned int>(virq));
	if (!desc || !domain)
		return -EINVAL;
	struct irq_data *irq_data = irq_get_irq_data(static_cast<unsigned int>(virq));
	if (!irq_data || domain->parent != irq_data->domain)
		return -EINVAL;
	if (WARN_ON(irq_desc_has_action(desc)))
		return -EBUSY;
	if (WARN_ON(!irq_domain_is_hierarchy(domain)))
		return -EINVAL;

	auto *parent_irq_data = static_cast<struct irq_data *>(
		kzalloc_node(sizeof(struct irq_data), GFP_KERNEL,
			     static_cast<int>(irq_data->common->node)));
	if (!parent_irq_data)
		return -ENOMEM;

	mutex_lock(&irq_domain_mutex);
	// The current outermost level moves down one; the descriptor's own
	// record becomes the new domain's level.
	*parent_irq_data = *irq_data;
	irq_data->mask = 0;
	irq_data->hwirq = 0;
	irq_data->chip = nullptr;
	irq_data->chip_data = nullptr;
	irq_data->domain = domain;
	irq_data->parent_data = parent_irq_data;

	int rv = domain->ops->alloc(domain, static_cast<unsigned int>(virq), 1, arg);
	if (rv) {
		*irq_data = *parent_irq_data;
		kfree(parent_irq_data);
		mutex_unlock(&irq_domain_mutex);
		return rv;
	}
	if (parent_irq_data->domain)
		irq_domain_fix_revmap(parent_irq_data);
	WARN_ON(irq_domain_set_mapping(domain, irq_data->hwirq, irq_data));
	mutex_unlock(&irq_domain_mutex);
	return 0;
}

int irq_domain_pop_irq(struct irq_domain *domain, int virq)
{
	struct irq_desc *desc = irq_to_desc(static_cast<unsigned int>(virq));
	if (!desc || !domain)
		return -EINVAL;
	struct irq_data *irq_data = irq_get_irq_data(static_cast<unsigned int>(virq));
	if (!irq_data)
		return -EINVAL;
	if (WARN_ON(irq_desc_has_action(desc)))
		return -EBUSY;
	struct irq_data *level = irq_domain_get_irq_data(domain, static_cast<unsigned int>(virq));
	if (WARN_ON(irq_data != level) || WARN_ON(irq_data->domain != domain))
		return -EINVAL;
	struct irq_data *parent_irq_data = irq_data->parent_data;
	if (WARN_ON(!parent_irq_data))
		return -EINVAL;

	mutex_lock(&irq_domain_mutex);
	irq_data->parent_data = nullptr;
	irq_domain_clear_mapping(domain, irq_data->hwirq);
	if (domain->ops && domain->ops->free)
		domain->ops->free(domain, static_cast<unsigned int>(virq), 1);
	*irq_data = *parent_irq_data;
	if (irq_data->domain)
		irq_domain_fix_revmap(irq_data);
	mutex_unlock(&irq_domain_mutex);

	kfree(parent_irq_data);
	return 0;
}

bool irq_domain_hierarchical_is_msi_remap(struct irq_domain *domain)
{
	for (; domain; domain = domain->parent)
		if (irq_domain_is_msi_remap(domain))
			return true;
	return false;
}
}
