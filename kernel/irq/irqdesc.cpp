/*
 * Interrupt descriptors: the sparse store from number to descriptor, the
 * allocation of interrupt numbers, the locked look-ups, the per-CPU
 * statistics and the two entries through which the controllers' root
 * handlers reach the generic layer.
 */
#include "internals.h"

#include <tovek/bitmap.h>
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/gfp.h>
#include <tovek/init.h>
#include <tovek/irq_regs.h>
#include <tovek/kernel_stat.h>
#include <tovek/nodemask.h>
#include <tovek/kernel.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/radix-tree.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/topology.h>

DEFINE_PER_CPU(struct pt_regs *, __irq_regs)

extern "C" {
int nr_irqs = NR_IRQS;
cpumask_var_t irq_default_affinity;
DEFINE_MUTEX(sparse_irq_lock);
}

static RADIX_TREE(irq_desc_tree, GFP_KERNEL);
/* Changed under sparse_irq_lock; searched without it by irq_get_next_irq. */
static DECLARE_BITMAP(allocated_irqs, IRQ_BITMAP_BITS);

/*
 * "irqaffinity=" is read before paging_init has built the linear map, so
 * no boot memory can be cleared yet: the list is kept here until
 * early_irq_init allocates the mask. Empty means "not given".
 */
static struct cpumask irq_affinity_option __initdata;

static int __init irq_affinity_setup(char *str)
{
	// A list that does not parse, or names CPUs beyond the kernel's
	// limit, is refused whole rather than taken in part.
	if (!str || cpulist_parse(str, &irq_affinity_option)) {
		pr_warn("irqaffinity=%s: not a valid CPU list, ignored\n", str ? str : "");
		cpumask_clear(&irq_affinity_option);
		return 1;
	}
	// The boot CPU must always be able to take interrupts.
	cpumask_set_cpu(smp_processor_id(), &irq_affinity_option);
	return 1;
}
early_param("irqaffinity", irq_affinity_setup);

static void __init init_irq_default_affinity(void)
{
	if (!zalloc_cpumask_var(&irq_default_affinity, GFP_NOWAIT))
		panic("irq: no memory for the default affinity\n");
	if (cpumask_empty(&irq_affinity_option))
		cpumask_setall(irq_default_affinity);
	else
		cpumask_copy(irq_default_affinity, &irq_affinity_option);
}

static void desc_set_defaults(unsigned int irq, struct irq_desc *desc, int node,
			      const struct cpumask *affinity, struct module *owner)
	__no_lock_check("the descriptor is not in the store yet: no other CPU can reach it")
{
	desc->irq_common_data.handler_data = nullptr;
	desc->irq_common_data.msi_desc = nullptr;

	desc->irq_data.common = &desc->irq_common_data;
	desc->irq_data.irq = irq;
	desc->irq_data.chip = &no_irq_chip;
	desc->irq_data.chip_data = nullptr;
	irq_settings_clear(desc, IRQF_MODIFY_MASK);
	irqd_set_state(desc, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
	desc->handle_irq = handle_bad_irq;
	desc->depth = 1;
	desc->irq_count = 0;
	desc->tot_count = 0;
	desc->irqs_unhandled = 0;
	desc->name = nullptr;
	desc->owner = owner;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		desc->kstat_irqs[cpu] = 0;
	desc->irq_common_data.node = static_cast<unsigned int>(node);
	cpumask_copy(desc->irq_common_data.affinity, affinity ? affinity : irq_default_affinity);
}

static void free_masks(struct irq_desc *desc)
{
	free_cpumask_var(desc->irq_common_data.effective_affinity);
	free_cpumask_var(desc->irq_common_data.affinity);
}

/* The last reference is gone: the descriptor and what it owns go. */
static void irq_kobj_release(struct kobject *kobj)
{
	struct irq_desc *desc = container_of(kobj, struct irq_desc, kobj);

	free_masks(desc);
	kfree(desc->percpu_enabled);
	kfree(desc->kstat_irqs);
	kfree(desc);
}

static const struct kobj_type irq_kobj_type = { .release = irq_kobj_release };

static struct irq_desc *alloc_desc(unsigned int irq, int node, unsigned int flags,
				   const struct cpumask *affinity, struct module *owner)
{
	auto *desc = static_cast<struct irq_desc *>(kzalloc_node(sizeof(struct irq_desc), GFP_KERNEL, node));
	if (!desc)
		return nullptr;
	desc->kstat_irqs = static_cast<unsigned int *>(kcalloc(nr_cpu_ids, sizeof(unsigned int),
								GFP_KERNEL));
	if (!desc->kstat_irqs)
		goto err_desc;
	if (!zalloc_cpumask_var_node(&desc->irq_common_data.affinity, GFP_KERNEL, node))
		goto err_kstat;
	if (!zalloc_cpumask_var_node(&desc->irq_common_data.effective_affinity, GFP_KERNEL, node))
		goto err_affinity;

	raw_spin_lock_init(&desc->lock);
	mutex_init(&desc->request_mutex);
	init_waitqueue_head(&desc->wait_for_threads);
	desc_set_defaults(irq, desc, node, affinity, owner);
	irqd_set_state(desc, flags);
	kobject_init(&desc->kobj, &irq_kobj_type);
	return desc;

err_affinity:
	free_cpumask_var(desc->irq_common_data.affinity);
err_kstat:
	kfree(desc->kstat_irqs);
err_desc:
	kfree(desc);
	return nullptr;
}

static void delayed_free_desc(struct rcu_head *rhp)
{
	struct irq_desc *desc = container_of(rhp, struct irq_desc, rcu);
	kobject_put(&desc->kobj);
}

/*
 * PENDING(sysfs): /sys/kernel/irq/N (sysfs); until it exists a descriptor has no
 * directory, which is the state the store already tolerates when adding
 * one fails.
 */
static void irq_sysfs_add(unsigned int irq, struct irq_desc *desc)
{
	(void)irq;
	(void)desc;
}

static void free_desc(unsigned int irq)
{
	auto *desc = static_cast<struct irq_desc *>(radix_tree_lookup(&irq_desc_tree, irq));
	if (!desc)
		return;
	// PENDING(procfs): the /proc/irq/N directory goes here.
	// PENDING(sysfs): so does the sysfs directory.
	radix_tree_delete(&irq_desc_tree, irq);
	// A handler that looked the descriptor up may still run on another CPU.
	call_rcu(&desc->rcu, delayed_free_desc);
}

static int alloc_descs(unsigned int start, unsigned int cnt, int node,
		       const struct irq_affinity_desc *affinity, struct module *owner)
{
	for (unsigned int i = 0; i < cnt; i++) {
		const struct cpumask *mask = nullptr;
		unsigned int flags = 0;

		if (affinity) {
			if (affinity[i].is_managed)
				flags = IRQD_AFFINITY_MANAGED | IRQD_MANAGED_SHUTDOWN;
			mask = &affinity[i].mask;
			node = cpu_to_node(static_cast<int>(cpumask_first(mask)));
		}
		struct irq_desc *desc = alloc_desc(start + i, node, flags, mask, owner);
		if (!desc)
			goto err;
		if (radix_tree_insert(&irq_desc_tree, start + i, desc)) {
			kobject_put(&desc->kobj);
			goto err;
		}
		irq_sysfs_add(start + i, desc);
		continue;
err:
		while (i--)
			free_desc(start + i);
		return -ENOMEM;
	}
	bitmap_set(allocated_irqs, start, cnt);
	return static_cast<int>(start);
}

extern "C" {
struct irq_desc *irq_to_desc(unsigned int irq)
{
	return static_cast<struct irq_desc *>(radix_tree_lookup(&irq_desc_tree, irq));
}

unsigned int irq_get_next_irq(unsigned int offset)
{
	return static_cast<unsigned int>(
		find_next_bit(allocated_irqs, static_cast<unsigned long>(nr_irqs), offset));
}

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node,
		      struct module *owner, const struct irq_affinity_desc *affinity)
{
	if (!cnt)
		return -EINVAL;
	if (irq >= 0) {
		if (from > static_cast<unsigned int>(irq))
			return -EINVAL;
		from = static_cast<unsigned int>(irq);
	}
	// Checked before anything changes, so a refused call leaves nr_irqs alone.
	if (affinity) {
		for (unsigned int i = 0; i < cnt; i++)
			if (cpumask_empty(&affinity[i].mask))
				return -EINVAL;
	}

	mutex_lock(&sparse_irq_lock);
	int ret;
	unsigned long start = bitmap_find_next_zero_area_off(allocated_irqs, IRQ_BITMAP_BITS,
							      from, cnt, 0, 0);
	if (irq >= 0 && start != static_cast<unsigned long>(irq)) {
		ret = -EEXIST;
	} else if (start + cnt > static_cast<unsigned long>(nr_irqs)) {
		if (start + cnt > IRQ_BITMAP_BITS) {
			ret = -ENOMEM;
		} else {
			nr_irqs = static_cast<int>(start + cnt);
			ret = alloc_descs(static_cast<unsigned int>(start), cnt, node, affinity, owner);
		}
	} else {
		ret = alloc_descs(static_cast<unsigned int>(start), cnt, node, affinity, owner);
	}
	mutex_unlock(&sparse_irq_lock);
	return ret;
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
	unsigned long end = static_cast<unsigned long>(from) + cnt;
	if (from >= static_cast<unsigned int>(nr_irqs) || end > static_cast<unsigned long>(nr_irqs))
		return;

	mutex_lock(&sparse_irq_lock);
	for (unsigned int i = 0; i < cnt; i++)
		free_desc(from + i);
	bitmap_clear(allocated_irqs, from, cnt);
	mutex_unlock(&sparse_irq_lock);
}

void irq_lock_sparse(void)
{
	mutex_lock(&sparse_irq_lock);
}

void irq_unlock_sparse(void)
{
	mutex_unlock(&sparse_irq_lock);
}

int generic_handle_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	generic_handle_irq_desc(desc);
	return 0;
}

int __handle_domain_irq(struct irq_domain *domain, unsigned int hwirq, bool lookup,
			struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	unsigned int irq = hwirq;
	int ret = 0;

	irq_enter();
	if (lookup)
		irq = irq_find_mapping(domain, hwirq);
	// A number inside the range but without a descriptor is just as lost
	// as one outside it: count it too instead of dropping it silently.
	if (!irq || irq >= static_cast<unsigned int>(nr_irqs) || generic_handle_irq(irq)) {
		irq_err_count++;
		ret = -EINVAL;
	}
	irq_exit();
	set_irq_regs(old_regs);
	return ret;
}

int handle_domain_nmi(struct irq_domain *domain, unsigned int hwirq, struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	int ret = -EINVAL;

	WARN_ON(!in_nmi());
	unsigned int irq = irq_find_mapping(domain, hwirq);
	if (irq)
		ret = generic_handle_irq(irq);
	set_irq_regs(old_regs);
	return ret;
}

struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus,
				     unsigned int check)
	__no_lock_check("returns with the lock of the descriptor it returns, which no annotation names")
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return nullptr;
	if (check & _IRQ_DESC_CHECK) {
		bool devid = irq_settings_test(desc, IRQ_PER_CPU_DEVID);
		if ((check & _IRQ_DESC_PERCPU) ? !devid : devid)
			return nullptr;
	}
	if (bus && desc->irq_data.chip->irq_bus_lock)
		desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
	raw_spin_lock_irqsave(&desc->lock, *flags);
	return desc;
}

void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus)
{
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (bus && desc->irq_data.chip->irq_bus_sync_unlock)
		desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || desc->percpu_enabled)
		return -EINVAL;
	desc->percpu_enabled = static_cast<struct cpumask *>(kzalloc(sizeof(struct cpumask),
								     GFP_KERNEL));
	if (!desc->percpu_enabled)
		return -ENOMEM;
	desc->percpu_affinity = affinity ? affinity : cpu_possible_mask;
	irq_modify_status(irq, 0,
			  IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PER_CPU_DEVID);
	return 0;
}

int irq_set_percpu_devid(unsigned int irq)
{
	return irq_set_percpu_devid_partition(irq, nullptr);
}

int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !desc->percpu_enabled)
		return -EINVAL;
	if (affinity)
		cpumask_copy(affinity, desc->percpu_affinity);
	return 0;
}

void kstat_incr_irq_this_cpu(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (desc)
		kstat_incr_irqs_this_cpu(desc);
}

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !desc->kstat_irqs || static_cast<unsigned int>(cpu) >= nr_cpu_ids)
		return 0;
	return desc->kstat_irqs[cpu];
}

unsigned int kstat_irqs(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !desc->kstat_irqs)
		return 0;
	if (!irq_settings_test(desc, IRQ_PER_CPU | IRQ_PER_CPU_DEVID) && !irq_is_nmi(desc))
		return desc->tot_count;
	unsigned int sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += desc->kstat_irqs[cpu];
	return sum;
}

unsigned int kstat_irqs_usr(unsigned int irq)
{
	return kstat_irqs(irq);
}

void __init early_irq_init(void)
{
	int node = first_online_node;
	int count = 0; // no descriptors are preallocated on this architecture

	init_irq_default_affinity();
	pr_info("NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", NR_IRQS, nr_irqs, count);
	if (WARN_ON(nr_irqs > IRQ_BITMAP_BITS))
		nr_irqs = IRQ_BITMAP_BITS;
	if (nr_irqs < count)
		nr_irqs = count;
	for (int i = 0; i < count; i++) {
		struct irq_desc *desc = alloc_desc(static_cast<unsigned int>(i), node, 0, nullptr,
						   nullptr);
		if (!desc || radix_tree_insert(&irq_desc_tree, static_cast<unsigned long>(i), desc))
			panic("irq: cannot preallocate descriptor %d\n", i);
		set_bit(static_cast<unsigned long>(i), allocated_irqs);
	}
}
}

void __kstat_incr_irqs_this_cpu(struct irq_desc *desc)
{
	desc->kstat_irqs[smp_processor_id()]++;
	__this_cpu_write(kstat.irqs_sum, __this_cpu_read(kstat.irqs_sum) + 1);
}

/*
 * PENDING(sysfs): irq_sysfs_init and the seven files of /sys/kernel/irq/N
 * (sysfs); the directory needs a file system to appear in.
 */
