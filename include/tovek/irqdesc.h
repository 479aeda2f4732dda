/*
 * Interrupt descriptors: one per interrupt number, found by number
 * without locks, carrying the outermost controller level, the flow
 * handler, the installed actions and the statistics of the line.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/interrupt.h>
#include <tovek/irq.h>
#include <tovek/kobject.h>
#include <tovek/mutex.h>
#include <tovek/spinlock.h>
#include <tovek/types.h>
#include <tovek/wait.h>

struct irq_affinity_notify;
struct proc_dir_entry;
struct module;
struct pt_regs;

/* Interrupt numbers below this are preallocated; the sparse store grows past it. */
#define NR_IRQS 64
/* The most interrupt numbers that may ever exist. */
#define IRQ_BITMAP_BITS (NR_IRQS + 8196)
static_assert(IRQ_BITMAP_BITS == 8260);

/*
 * desc->lock covers the line's state: its actions, settings, internal
 * state, nesting depths, hints and counts. The chain of actions is also
 * stable under request_mutex (every change holds both), and the hard
 * handlers walk it without the lock while IRQD_IRQ_INPROGRESS keeps a
 * remover waiting.
 */
struct irq_desc {
	struct irq_common_data irq_common_data;
	struct irq_data irq_data;
	/* One counter per CPU, indexed by CPU number; each CPU counts its own. */
	unsigned int *kstat_irqs;
	/* Set under the lock, or by the chip's NMI set-up that runs under it; every interrupt calls it without. */
	irq_flow_handler_t handle_irq;
	struct irqaction *action __guarded_by(lock);
	unsigned int status_use_accessors __guarded_by(lock);
	unsigned int core_internal_state__do_not_mess_with_it __guarded_by(lock);
	unsigned int depth __guarded_by(lock);
	unsigned int wake_depth __guarded_by(lock);
	/*
	 * Counted under the lock by the locked flows; the bad-line report and
	 * kstat_incr_irq_this_cpu count without it, so it is a statistic.
	 */
	unsigned int tot_count;
	unsigned int irq_count __guarded_by(lock);
	unsigned long last_unhandled __guarded_by(lock);
	unsigned int irqs_unhandled __guarded_by(lock);
	atomic_t threads_handled;
	int threads_handled_last __guarded_by(lock);
	raw_spinlock_t lock;
	/* Bits set and cleared atomically, each CPU its own. */
	struct cpumask *percpu_enabled;
	const struct cpumask *percpu_affinity;
	const struct cpumask *affinity_hint __guarded_by(lock);
	struct irq_affinity_notify *affinity_notify __guarded_by(lock);
	unsigned long threads_oneshot __guarded_by(lock);
	atomic_t threads_active;
	unsigned int ipi_offset;
	wait_queue_head_t wait_for_threads;
	unsigned int nr_actions __guarded_by(lock);
	unsigned int no_suspend_depth __guarded_by(lock);
	unsigned int cond_suspend_depth __guarded_by(lock);
	unsigned int force_resume_depth __guarded_by(lock);
	struct proc_dir_entry *dir;
	struct rcu_head rcu;
	struct kobject kobj;
	struct mutex request_mutex;
	int parent_irq __guarded_by(lock);
	struct module *owner;
	const char *name __guarded_by(lock);
};

extern "C" {
/* One more than the highest number that may currently exist; only grows. */
extern int nr_irqs;
/* Interrupts that arrived for no valid descriptor. */
extern unsigned long irq_err_count;
extern cpumask_var_t irq_default_affinity;

struct irq_desc *irq_to_desc(unsigned int irq);
unsigned int irq_get_next_irq(unsigned int offset);

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node,
		      struct module *owner, const struct irq_affinity_desc *affinity);
void irq_free_descs(unsigned int from, unsigned int cnt);
/* Serialises allocating and freeing interrupt numbers; look-ups take no lock. */
extern struct mutex sparse_irq_lock;
void irq_lock_sparse(void) __acquires(sparse_irq_lock);
void irq_unlock_sparse(void) __releases(sparse_irq_lock);

int generic_handle_irq(unsigned int irq);
int __handle_domain_irq(struct irq_domain *domain, unsigned int hwirq, bool lookup,
			struct pt_regs *regs);
int handle_domain_nmi(struct irq_domain *domain, unsigned int hwirq, struct pt_regs *regs);

/*
 * Returns the descriptor with its lock taken (and the chip's bus lock with
 * bus), or NULL. No annotation can name the returned descriptor's lock:
 * callers say raw_spin_assert_held(&desc->lock) once they have it.
 */
struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus,
				     unsigned int check);
void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus)
	__releases(desc->lock);

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);
unsigned int kstat_irqs_usr(unsigned int irq);
void kstat_incr_irq_this_cpu(unsigned int irq);

/*
 * Handlers run in chain order. handle_irq_event drops the descriptor's
 * lock around them, with the line marked IRQD_IRQ_INPROGRESS, and takes
 * it again; the per-CPU forms run without it.
 */
irqreturn_t handle_irq_event(struct irq_desc *desc) __must_hold(desc->lock);
irqreturn_t handle_irq_event_percpu(struct irq_desc *desc);
irqreturn_t __handle_irq_event_percpu(struct irq_desc *desc, unsigned int *flags);
void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action);

void early_irq_init(void);
}

/* Bits of the check argument of __irq_get_desc_lock. */
#define _IRQ_DESC_CHECK 0x1
#define _IRQ_DESC_PERCPU 0x2
#define IRQ_GET_DESC_CHECK_GLOBAL (_IRQ_DESC_CHECK)
#define IRQ_GET_DESC_CHECK_PERCPU (_IRQ_DESC_CHECK | _IRQ_DESC_PERCPU)

#define irq_alloc_descs(irq, from, cnt, node) \
	__irq_alloc_descs(irq, from, cnt, node, nullptr, nullptr)
#define irq_alloc_desc(node) irq_alloc_descs(-1, 1, 1, node)
#define irq_alloc_desc_at(at, node) irq_alloc_descs(at, at, 1, node)
#define irq_alloc_desc_from(from, node) irq_alloc_descs(-1, from, 1, node)
#define irq_alloc_descs_from(from, cnt, node) irq_alloc_descs(-1, from, cnt, node)

static inline void irq_free_desc(unsigned int irq)
{
	irq_free_descs(irq, 1);
}

/* Root handlers call this with the number the controller reports. */
static inline int handle_domain_irq(struct irq_domain *domain, unsigned int hwirq,
				    struct pt_regs *regs)
{
	return __handle_domain_irq(domain, hwirq, true, regs);
}

static inline struct irq_desc *irq_data_to_desc(struct irq_data *data)
{
	return container_of(data->common, struct irq_desc, irq_common_data);
}

static inline unsigned int irq_desc_get_irq(struct irq_desc *desc)
{
	return desc->irq_data.irq;
}

static inline struct irq_data *irq_desc_get_irq_data(struct irq_desc *desc)
{
	return &desc->irq_data;
}

static inline struct irq_chip *irq_desc_get_chip(struct irq_desc *desc)
{
	return desc->irq_data.chip;
}

static inline void *irq_desc_get_chip_data(struct irq_desc *desc)
{
	return desc->irq_data.chip_data;
}

static inline void *irq_desc_get_handler_data(struct irq_desc *desc)
{
	return desc->irq_common_data.handler_data;
}

/* Runs a descriptor's flow handler directly (demultiplexing chained handlers). */
static inline void generic_handle_irq_desc(struct irq_desc *desc)
{
	desc->handle_irq(desc);
}

/* A snapshot: a line may be requested or freed right after. */
static inline bool irq_desc_has_action(struct irq_desc *desc)
{
	return desc && racy_read(desc->action) != nullptr;
}

static inline bool irq_has_action(unsigned int irq)
{
	return irq_desc_has_action(irq_to_desc(irq));
}

static inline bool irq_is_percpu(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	// The per-CPU settings are made once, before the line is requested.
	return desc && (racy_read(desc->status_use_accessors) & IRQ_PER_CPU);
}

static inline bool irq_is_percpu_devid(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && (racy_read(desc->status_use_accessors) & IRQ_PER_CPU_DEVID);
}
