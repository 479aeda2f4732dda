/*
 * Driver-side interrupt handlers: the results a handler returns, the
 * installed-handler record and the request flags it carries.
 */
#pragma once

#include <tovek/cpumask.h>
#include <tovek/kref.h>
#include <tovek/workqueue.h>
#include <tovek/types.h>

struct task_struct;
struct proc_dir_entry;

/* An interrupt number that no hardware line stands behind: requests refuse it. */
#define IRQ_NOTCONNECTED (1U << 31)

/* Results of request_any_context_irq. */
enum {
	IRQC_IS_HARDIRQ = 0,
	IRQC_IS_NESTED,
};

/* Handler results; a flow ORs the results of every action of a line. */
enum irqreturn {
	IRQ_NONE = 0,
	IRQ_HANDLED = 1 << 0,
	IRQ_WAKE_THREAD = 1 << 1,
};
typedef enum irqreturn irqreturn_t;
#define IRQ_RETVAL(x) ((x) ? IRQ_HANDLED : IRQ_NONE)

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

/* Request flags; bits 0-3 carry a trigger type. */
#define IRQR_TRIGGER_MASK 0xf
#define IRQR_SHARED 0x80
#define IRQR_PROBE_SHARED 0x100
#define IRQR_TIMER 0x200
#define IRQR_PERCPU 0x400
#define IRQR_NOBALANCING 0x800
#define IRQR_IRQPOLL 0x1000
#define IRQR_ONESHOT 0x2000
#define IRQR_NO_SUSPEND 0x4000
#define IRQR_FORCE_RESUME 0x8000
#define IRQR_NO_THREAD 0x10000
#define IRQR_EARLY_RESUME 0x20000
#define IRQR_COND_SUSPEND 0x40000
#define IRQR_NO_AUTOEN 0x80000
/* The only flag set a per-CPU timer request may carry. */
#define IRQR_TIMER_SET (IRQR_TIMER | IRQR_NO_SUSPEND | IRQR_NO_THREAD)
static_assert(IRQR_TIMER_SET == 0x14200);

/* Bit numbers in thread_flags. */
enum {
	IRQTF_RUNTHREAD = 0,
	IRQTF_WARNED = 1,
	IRQTF_AFFINITY = 2,
	IRQTF_FORCED_THREAD = 3,
	IRQTF_READY = 4,
};

/* One installed handler; shared lines chain several through next. */
struct irqaction {
	irq_handler_t handler;
	void *dev_id;
	void *percpu_dev_id; /* per-CPU pointer: this CPU's copy is passed */
	struct irqaction *next;
	irq_handler_t thread_fn;
	struct task_struct *thread;
	struct irqaction *secondary;
	unsigned int irq;
	unsigned int flags;
	unsigned long thread_flags;
	unsigned long thread_mask;
	const char *name;
	struct proc_dir_entry *dir;
};

/* Placement of one vector of a multi-vector allocation. */
struct irq_affinity_desc {
	struct cpumask mask;
	unsigned int is_managed : 1;
};

/* Told about a line's new affinity, in process context (from the system workqueue). */
struct irq_affinity_notify {
	unsigned int irq;
	struct kref kref;
	struct work_struct work;
	void (*notify)(struct irq_affinity_notify *notify, const cpumask_t *mask);
	void (*release)(struct kref *ref);
};

extern "C" {
/* Set by "threadirqs": handlers run in threads wherever they can. */
extern bool force_irqthreads;

irqreturn_t no_action(int cpl, void *dev_id);
irqreturn_t irq_default_primary_handler(int irq, void *dev_id);

/* Installing and removing handlers; all may sleep. */
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long irqflags, const char *devname, void *dev_id);
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			    const char *name, void *dev_id);
int setup_irq(unsigned int irq, struct irqaction *action);
void remove_irq(unsigned int irq, struct irqaction *action);
const char *free_irq(unsigned int irq, void *dev_id);
int can_request_irq(unsigned int irq, unsigned long irqflags);

/* Per-CPU lines: one action for all CPUs, each enabled on its own CPU. */
int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			 const char *devname, void *percpu_dev_id);
int setup_percpu_irq(unsigned int irq, struct irqaction *action);
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
void remove_percpu_irq(unsigned int irq, struct irqaction *action);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
bool irq_percpu_is_enabled(unsigned int irq);

/* Lines delivered as pseudo-NMIs. */
int request_nmi(unsigned int irq, irq_handler_t handler, unsigned long irqflags,
		const char *name, void *dev_id);
const char *free_nmi(unsigned int irq, void *dev_id);
int request_percpu_nmi(unsigned int irq, irq_handler_t handler, const char *name,
		       void *percpu_dev_id);
void free_percpu_nmi(unsigned int irq, void *percpu_dev_id);
int prepare_percpu_nmi(unsigned int irq);
void teardown_percpu_nmi(unsigned int irq);
void enable_percpu_nmi(unsigned int irq, unsigned int type);
void disable_percpu_nmi(unsigned int irq);

/* Nested disabling; every disable needs one enable. */
void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
void disable_nmi_nosync(unsigned int irq);
void enable_nmi(unsigned int irq);
bool synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);

int irq_set_irq_wake(unsigned int irq, unsigned int on);
int irq_set_parent(int irq, int parent_irq);
void irq_wake_thread(unsigned int irq, void *dev_id);

/* Where a line is delivered. */
int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask);
int irq_force_affinity(unsigned int irq, const struct cpumask *cpumask);
int __irq_set_affinity(unsigned int irq, const struct cpumask *cpumask, bool force);
int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m);
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);
int irq_update_affinity_desc(unsigned int irq, struct irq_affinity_desc *affinity);
int irq_select_affinity_usr(unsigned int irq);
int irq_can_set_affinity(unsigned int irq);
bool irq_can_set_affinity_usr(unsigned int irq);
}

static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			      const char *name, void *dev)
{
	return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}

static inline int request_percpu_irq(unsigned int irq, irq_handler_t handler,
				     const char *devname, void *percpu_dev_id)
{
	return __request_percpu_irq(irq, handler, 0, devname, percpu_dev_id);
}

static inline int enable_irq_wake(unsigned int irq)
{
	return irq_set_irq_wake(irq, 1);
}

static inline int disable_irq_wake(unsigned int irq)
{
	return irq_set_irq_wake(irq, 0);
}
