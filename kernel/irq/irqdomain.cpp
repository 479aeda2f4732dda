/*
 * Interrupt domains: the registry of controllers' number spaces, the
 * reverse map from hwirq to virq that the root handlers read on every
 * interrupt, and flat mappings made from firmware specifiers.
 */
#include "internals.h"

#include <asm/barrier.h>
#include <tovek/atomic.h>
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/kasprintf.h>
#include <tovek/nodemask.h>
#include <tovek/printk.h>
#include <tovek/slab.h>
#include <tovek/string.h>

extern "C" {
/* Guards the domain list and every change of an association. */
DEFINE_MUTEX(irq_domain_mutex);
struct irq_domain *irq_default_domain;

/* Handles of controllers without a device-tree node carry this empty table. */
const struct fwnode_operations irqchip_fwnode_ops = {};
}

/* All registered domains, newest first. */
static LIST_HEAD(irq_domain_list);
static atomic_t unknown_domains = ATOMIC_INIT(0);

extern "C" {
struct fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name,
						void *data)
{
	auto *fwid = static_cast<struct irqchip_fwid *>(kzalloc(sizeof(struct irqchip_fwid),
								 GFP_KERNEL));
	if (!fwid)
		return nullptr;

	char *n;
	switch (type) {
	case IRQCHIP_FWNODE_NAMED:
		n = kasprintf(GFP_KERNEL, "%s", name);
		break;
	case IRQCHIP_FWNODE_NAMED_ID:
		n = kasprintf(GFP_KERNEL, "%s-%d", name, id);
		break;
	default:
		n = kasprintf(GFP_KERNEL, "irqchip@%p", data);
		break;
	}
	if (!n) {
		kfree(fwid);
		return nullptr;
	}
	fwid->type = type;
	fwid->name = n;
	fwid->data = data;
	fwid->fwnode.ops = &irqchip_fwnode_ops;
	INIT_LIST_HEAD(&fwid->fwnode.suppliers);
	INIT_LIST_HEAD(&fwid->fwnode.consumers);
	return &fwid->fwnode;
}

void irq_domain_free_fwnode(struct fwnode_handle *fwnode)
{
	if (WARN_ON(!is_fwnode_irqchip(fwnode)))
		return;
	struct irqchip_fwid *fwid = container_of(fwnode, struct irqchip_fwid, fwnode);
	kfree(fwid->name);
	kfree(fwid);
}
}

/* The domain's display name, from its handle; false when memory ran out. */
static bool irq_domain_name(struct irq_domain *domain, struct fwnode_handle *fwnode)
{
	if (is_fwnode_irqchip(fwnode)) {
		struct irqchip_fwid *fwid = container_of(fwnode, struct irqchip_fwid, fwnode);
		if (fwid->type == IRQCHIP_FWNODE_NAMED || fwid->type == IRQCHIP_FWNODE_NAMED_ID) {
			domain->name = kstrdup(fwid->name, GFP_KERNEL);
			if (!domain->name)
				return false;
			domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
		} else {
			domain->name = fwid->name;
		}
	} else if (struct device_node *of_node = to_of_node(fwnode)) {
		// Path separators would make the name look like a path in listings.
		char *name = kasprintf(GFP_KERNEL, "%pOF", of_node);
		if (!name)
			return false;
		strreplace(name, '/', ':');
		domain->name = name;
		domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
	}
	// PENDING(acpi): ACPI device handles named by their ACPI path (ACPI); no
	// such handle exists yet, so one would count as an unknown type.

	if (!domain->name) {
		if (fwnode)
			pr_err("irq: Invalid fwnode type for irqdomain\n");
		domain->name = kasprintf(GFP_KERNEL, "unknown-%d", atomic_inc_return(&unknown_domains));
		if (!domain->name)
			return false;
		domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
	}
	return true;
}

extern "C" {
struct irq_domain *__irq_domain_add(struct fwnode_handle *fwnode, int size,
				    irq_hw_number_t hwirq_max, int direct_max,
				    const struct irq_domain_ops *ops, void *host_data)
{
	struct device_node *of_node = to_of_node(fwnode);
	size_t bytes = sizeof(struct irq_domain) + sizeof(unsigned int) * static_cast<size_t>(size);
	// PENDING(numa): the controller node's NUMA node (of_node_to_nid); one node for now.
	auto *domain = static_cast<struct irq_domain *>(kzalloc_node(bytes, GFP_KERNEL,
								      NUMA_NO_NODE));
	if (WARN_ON(!domain))
		return nullptr;

	domain->fwnode = fwnode;
	if (!irq_domain_name(domain, fwnode)) {
		kfree(domain);
		return nullptr;
	}

	of_node_get(of_node);
	INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
	mutex_init(&domain->revmap_tree_mutex);
	domain->ops = ops;
	domain->host_data = host_data;
	domain->hwirq_max = hwirq_max;
	domain->revmap_direct_max_irq = static_cast<unsigned int>(direct_max);
	domain->revmap_size = static_cast<unsigned int>(size);
	if (ops && ops->alloc)
		domain->flags |= IRQ_DOMAIN_FLAG_HIERARCHY;

	mutex_lock(&irq_domain_mutex);
	list_add(&domain->link, &irq_domain_list);
	mutex_unlock(&irq_domain_mutex);
	return domain;
}

void irq_domain_remove(struct irq_domain *domain)
{
	mutex_lock(&irq_domain_mutex);
	WARN_ON(domain->revmap_tree.xa_head != nullptr);
	list_del(&domain->link);
	if (domain == irq_default_domain)
		irq_set_default_host(nullptr);
	mutex_unlock(&irq_domain_mutex);

	of_node_put(to_of_node(domain->fwnode));
	if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
		kfree(const_cast<char *>(domain->name));
	kfree(domain);
}

void irq_domain_update_bus_token(struct irq_domain *domain, enum irq_domain_bus_token bus_token)
{
	if (domain->bus_token == bus_token)
		return;

	mutex_lock(&irq_domain_mutex);
	domain->bus_token = bus_token;
	char *name = kasprintf(GFP_KERNEL, "%s-%d", domain->name, static_cast<int>(bus_token));
	if (name) {
		if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
			kfree(const_cast<char *>(domain->name));
		else
			domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
		domain->name = name;
	}
	mutex_unlock(&irq_domain_mutex);
}

struct irq_domain *irq_domain_create_hierarchy(struct irq_domain *parent, unsigned int flags,
					       unsigned int size, struct fwnode_handle *fwnode,
					       const struct irq_domain_ops *ops, void *host_data)
{
	struct irq_domain *domain;

	if (size)
		domain = irq_domain_create_linear(fwnode, size, ops, host_data);
	else
		domain = irq_domain_create_tree(fwnode, ops, host_data);
	if (domain) {
		domain->parent = parent;
		domain->flags |= flags;
	}
	return domain;
}

struct irq_domain *irq_domain_add_simple(struct device_node *of_node, unsigned int size,
					 unsigned int first_irq, const struct irq_domain_ops *ops,
					 void *host_data)
{
	struct irq_domain *domain = irq_domain_add_linear(of_node, size, ops, host_data);
	if (!domain)
		return nullptr;
	if (first_irq > 0) {
		int rc = irq_alloc_descs(static_cast<int>(first_irq), first_irq, size, NUMA_NO_NODE);
		if (rc < 0)
			pr_info("irq: Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n",
				first_irq);
		irq_domain_associate_many(domain, first_irq, 0, static_cast<int>(size));
	}
	return domain;
}

struct irq_domain *irq_domain_create_legacy(struct fwnode_handle *fwnode, unsigned int size,
					    unsigned int first_irq, irq_hw_number_t first_hwirq,
					    const struct irq_domain_ops *ops, void *host_data)
{
	unsigned int entries = static_cast<unsigned int>(first_hwirq) + size;
	struct irq_domain *domain = __irq_domain_add(fwnode, static_cast<int>(entries), entries, 0,
						     ops, host_data);
	if (domain)
		irq_domain_associate_many(domain, first_irq, first_hwirq, static_cast<int>(size));
	return domain;
}

struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size,
					 unsigned int first_irq, irq_hw_number_t first_hwirq,
					 const struct irq_domain_ops *ops, void *host_data)
{
	return irq_domain_create_legacy(of_fwnode_handle(of_node), size, first_irq, first_hwirq,
					ops, host_data);
}

void irq_set_default_host(struct irq_domain *domain)
{
	irq_default_domain = domain;
}

struct irq_domain *irq_find_matching_fwspec(struct irq_fwspec *fwspec,
					    enum irq_domain_bus_token bus_token)
{
	struct fwnode_handle *fwnode = fwspec->fwnode;
	struct irq_domain *found = nullptr;
	struct irq_domain *h;

	mutex_lock(&irq_domain_mutex);
	list_for_each_entry(h, &irq_domain_list, link) {
		int rc;
		if (h->ops && h->ops->select && fwspec->param_count)
			rc = h->ops->select(h, fwspec, bus_token);
		else if (h->ops && h->ops->match)
			rc = h->ops->match(h, to_of_node(fwnode), bus_token);
		else
			rc = fwnode != nullptr && h->fwnode == fwnode &&
			     (bus_token == DOMAIN_BUS_ANY || h->bus_token == bus_token);
		if (rc) {
			found = h;
			break;
		}
	}
	mutex_unlock(&irq_domain_mutex);
	return found;
}

unsigned int irq_find_mapping(struct irq_domain *domain, irq_hw_number_t hwirq)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain)
		return 0;

	if (hwirq < domain->revmap_direct_max_irq) {
		struct irq_data *data = irq_domain_get_irq_data(domain, static_cast<unsigned int>(hwirq));
		if (data && data->hwirq == hwirq)
			return static_cast<unsigned int>(hwirq);
	}
	if (hwirq < domain->revmap_size)
		return READ_ONCE(domain->linear_revmap[hwirq]);

	rcu_read_lock();
	auto *data = static_cast<struct irq_data *>(radix_tree_lookup(&domain->revmap_tree, hwirq));
	unsigned int virq = data ? data->irq : 0;
	rcu_read_unlock();
	return virq;
}
}

int irq_domain_set_mapping(struct irq_domain *domain, irq_hw_number_t hwirq,
			   struct irq_data *irq_data)
{
	if (hwirq < domain->revmap_size) {
		WRITE_ONCE(domain->linear_revmap[hwirq], irq_data->irq);
		return 0;
	}
	mutex_lock(&domain->revmap_tree_mutex);
	int ret = radix_tree_insert(&domain->revmap_tree, hwirq, irq_data);
	mutex_unlock(&domain->revmap_tree_mutex);
	return ret;
}

void irq_domain_clear_mapping(struct irq_domain *domain, irq_hw_number_t hwirq)
{
	if (hwirq < domain->revmap_size) {
		WRITE_ONCE(domain->linear_revmap[hwirq], 0);
		return;
	}
	mutex_lock(&domain->revmap_tree_mutex);
	radix_tree_delete(&domain->revmap_tree, hwirq);
	mutex_unlock(&domain->revmap_tree_mutex);
}

extern "C" {
void irq_domain_fix_revmap(struct irq_data *d)
{
	if (d->hwirq < d->domain->revmap_size)
		return; // the linear map holds numbers, not records
	mutex_lock(&d->domain->revmap_tree_mutex);
	void **slot = radix_tree_lookup_slot(&d->domain->revmap_tree, d->hwirq);
	if (slot)
		radix_tree_replace_slot(&d->domain->revmap_tree, slot, d);
	mutex_unlock(&d->domain->revmap_tree_mutex);
}

int irq_domain_associate(struct irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);

	if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n",
		 static_cast<int>(hwirq), domain->name))
		return -EINVAL;
	if (WARN(!irq_data, "error: virq%i is not allocated", virq))
		return -EINVAL;
	if (WARN(irq_data->domain, "error: virq%i is already associated", virq))
		return -EINVAL;

	mutex_lock(&irq_domain_mutex);
	irq_data->hwirq = hwirq;
	irq_data->domain = domain;
	if (domain->ops && domain->ops->map) {
		int ret = domain->ops->map(domain, virq, hwirq);
		if (ret) {
			if (ret != -EPERM)
				pr_info("irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n",
					domain->name, hwirq, virq, ret);
			irq_data->domain = nullptr;
			irq_data->hwirq = 0;
			mutex_unlock(&irq_domain_mutex);
			return ret;
		}
	}
	// A mapping the root handler cannot find would lose the interrupt.
	int ret = irq_domain_set_mapping(domain, hwirq, irq_data);
	if (ret) {
		if (domain->ops && domain->ops->unmap)
			domain->ops->unmap(domain, virq);
		irq_data->domain = nullptr;
		irq_data->hwirq = 0;
		mutex_unlock(&irq_domain_mutex);
		return ret;
	}
	domain->mapcount++;
	mutex_unlock(&irq_domain_mutex);

	irq_clear_status_flags(virq, IRQ_NOREQUEST);
	return 0;
}

void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base,
			       irq_hw_number_t hwirq_base, int count)
{
	for (int i = 0; i < count; i++)
		irq_domain_associate(domain, irq_base + static_cast<unsigned int>(i),
				     hwirq_base + static_cast<irq_hw_number_t>(i));
}
}

static void irq_domain_disassociate(struct irq_domain *domain, unsigned int irq)
{
	struct irq_data *irq_data = irq_get_irq_data(irq);

	if (WARN(!irq_data || irq_data->domain != domain,
		 "virq%i doesn't exist; cannot disassociate\n", irq))
		return;

	irq_hw_number_t hwirq = irq_data->hwirq;
	mutex_lock(&irq_domain_mutex);
	// No new request may come in, and no running handler may still see
	// the line, before the mapping goes.
	irq_set_status_flags(irq, IRQ_NOREQUEST);
	irq_set_chip_and_handler(irq, nullptr, nullptr);
	synchronize_irq(irq);
	if (domain->ops && domain->ops->unmap)
		domain->ops->unmap(domain, irq);
	smp_mb();
	irq_data->domain = nullptr;
	irq_data->hwirq = 0;
	domain->mapcount--;
	irq_domain_clear_mapping(domain, hwirq);
	mutex_unlock(&irq_domain_mutex);
}

extern "C" {
int irq_domain_alloc_descs(int virq, unsigned int cnt, irq_hw_number_t hwirq, int node,
			   const struct irq_affinity_desc *affinity)
{
	if (virq >= 0)
		return __irq_alloc_descs(virq, static_cast<unsigned int>(virq), cnt, node, nullptr,
					 affinity);

	// Prefer virq == hwirq: fixed lines then keep readable numbers.
	unsigned int hint = static_cast<unsigned int>(hwirq % static_cast<unsigned int>(nr_irqs));
	if (hint == 0)
		hint = 1;
	int ret = __irq_alloc_descs(-1, hint, cnt, node, nullptr, affinity);
	if (ret <= 0 && hint > 1)
		ret = __irq_alloc_descs(-1, 1, cnt, node, nullptr, affinity);
	return ret;
}

unsigned int irq_create_direct_mapping(struct irq_domain *domain)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain)
		return 0;

	int virq = irq_alloc_desc_from(1, NUMA_NO_NODE);
	if (virq <= 0)
		return 0;
	if (static_cast<unsigned int>(virq) >= domain->revmap_direct_max_irq) {
		pr_err("irq: ERROR: no free irqs available below %i maximum\n",
		       domain->revmap_direct_max_irq);
		irq_free_desc(static_cast<unsigned int>(virq));
		return 0;
	}
	if (irq_domain_associate(domain, static_cast<unsigned int>(virq),
				 static_cast<irq_hw_number_t>(virq))) {
		irq_free_desc(static_cast<unsigned int>(virq));
		return 0;
	}
	return static_cast<unsigned int>(virq);
}

unsigned int irq_create_mapping_affinity(struct irq_domain *domain, irq_hw_number_t hwirq,
					 const struct irq_affinity_desc *affinity)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain) {
		WARN(1, "%s(, %lx) called with NULL domain\n", __func__, hwirq);
		return 0;
	}

	unsigned int virq = irq_find_mapping(domain, hwirq);
	if (virq)
		return virq;

	int node = NUMA_NO_NODE;
	int ret = irq_domain_alloc_descs(-1, 1, hwirq, node, affinity);
	if (ret <= 0)
		return 0;
	virq = static_cast<unsigned int>(ret);
	if (irq_domain_associate(domain, virq, hwirq)) {
		irq_free_desc(virq);
		return 0;
	}
	return virq;
}

int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base,
			       irq_hw_number_t hwirq_base, int count)
{
	int ret = irq_alloc_descs(static_cast<int>(irq_base), irq_base,
				  static_cast<unsigned int>(count), NUMA_NO_NODE);
	if (ret < 0)
		return ret;
	irq_domain_associate_many(domain, irq_base, hwirq_base, count);
	return 0;
}
}

static int irq_domain_translate(struct irq_domain *d, struct irq_fwspec *fwspec,
				irq_hw_number_t *hwirq, unsigned int *type)
{
	if (d->ops && d->ops->translate)
		return d->ops->translate(d, fwspec, hwirq, type);
	if (d->ops && d->ops->xlate)
		return d->ops->xlate(d, to_of_node(fwspec->fwnode), fwspec->param,
				     static_cast<unsigned int>(fwspec->param_count), hwirq, type);
	// Without a translator the first cell is the hardware number.
	*hwirq = fwspec->param[0];
	*type = IRQ_TYPE_NONE;
	return 0;
}

extern "C" {
unsigned int irq_create_fwspec_mapping(struct irq_fwspec *fwspec)
{
	struct irq_domain *domain;

	if (fwspec->fwnode) {
		domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
		if (!domain)
			domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
	} else {
		domain = irq_default_domain;
	}
	if (!domain) {
		if (struct device_node *np = to_of_node(fwspec->fwnode))
			pr_warn("irq: no irq domain found for %pOF !\n", np);
		else
			pr_warn("irq: no irq domain found for <no-node> !\n");
		return 0;
	}

	irq_hw_number_t hwirq;
	unsigned int type = IRQ_TYPE_NONE;
	if (irq_domain_translate(domain, fwspec, &hwirq, &type))
		return 0;
	if (WARN_ON(type & ~IRQ_TYPE_SENSE_MASK))
		type &= IRQ_TYPE_SENSE_MASK;

	unsigned int virq = irq_find_mapping(domain, hwirq);
	if (virq) {
		if (type == IRQ_TYPE_NONE || type == irq_get_trigger_type(virq))
			return virq;
		if (irq_get_trigger_type(virq) == IRQ_TYPE_NONE) {
			struct irq_data *irq_data = irq_get_irq_data(virq);
			if (!irq_data)
				return 0;
			irqd_set_trigger_type(irq_data, type);
			return virq;
		}
		if (struct device_node *np = to_of_node(fwspec->fwnode))
			pr_warn("irq: type mismatch, failed to map hwirq-%lu for %pOF!\n", hwirq, np);
		else
			pr_warn("irq: type mismatch, failed to map hwirq-%lu for <no-node>!\n", hwirq);
		return 0;
	}

	if (irq_domain_is_hierarchy(domain)) {
		int ret = __irq_domain_alloc_irqs(domain, -1, 1, NUMA_NO_NODE, fwspec, false,
						  nullptr);
		if (ret <= 0)
			return 0;
		virq = static_cast<unsigned int>(ret);
	} else {
		virq = irq_create_mapping(domain, hwirq);
		if (!virq)
			return virq;
	}

	struct irq_data *irq_data = irq_get_irq_data(virq);
	if (!irq_data) {
		if (irq_domain_is_hierarchy(domain))
			irq_domain_free_irqs(virq, 1);
		else
			irq_dispose_mapping(virq);
		return 0;
	}
	irqd_set_trigger_type(irq_data, type);
	return virq;
}

unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data)
{
	struct irq_fwspec fwspec = {};

	fwspec.fwnode = of_fwnode_handle(irq_data->np);
	int count = irq_data->args_count;
	if (count > IRQ_DOMAIN_IRQ_SPEC_PARAMS)
		count = IRQ_DOMAIN_IRQ_SPEC_PARAMS;
	fwspec.param_count = count;
	for (int i = 0; i < count; i++)
		fwspec.param[i] = irq_data->args[i];
	return irq_create_fwspec_mapping(&fwspec);
}

void irq_dispose_mapping(unsigned int virq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);
	if (!virq || !irq_data)
		return;
	struct irq_domain *domain = irq_data->domain;
	if (WARN_ON(domain == nullptr))
		return;

	if (irq_domain_is_hierarchy(domain)) {
		irq_domain_free_irqs(virq, 1);
	} else {
		irq_domain_disassociate(domain, virq);
		irq_free_desc(virq);
	}
}

int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq,
			     unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = IRQ_TYPE_NONE;
	return 0;
}

int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, irq_hw_number_t *out_hwirq,
			     unsigned int *out_type)
{
	if (WARN_ON(intsize < 2))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intspec[1] & IRQ_TYPE_SENSE_MASK;
	return 0;
}

int irq_domain_xlate_onetwocell(struct irq_domain *d, struct device_node *ctrlr,
				const u32 *intspec, unsigned int intsize,
				irq_hw_number_t *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intsize > 1 ? intspec[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
	return 0;
}

int irq_domain_translate_twocell(struct irq_domain *d, struct irq_fwspec *fwspec,
				 unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(fwspec->param_count < 2))
		return -EINVAL;
	*out_hwirq = fwspec->param[0];
	*out_type = fwspec->param[1] & IRQ_TYPE_SENSE_MASK;
	return 0;
}

const struct irq_domain_ops irq_domain_simple_ops = {
	.xlate = irq_domain_xlate_onetwocell,
};
}

extern "C" bool irq_domain_check_msi_remap(void)
{
	struct irq_domain *h;
	bool ret = true;

	mutex_lock(&irq_domain_mutex);
	list_for_each_entry(h, &irq_domain_list, link) {
		if (irq_domain_is_msi(h) && !irq_domain_hierarchical_is_msi_remap(h)) {
			ret = false;
			break;
		}
	}
	mutex_unlock(&irq_domain_mutex);
	return ret;
}
