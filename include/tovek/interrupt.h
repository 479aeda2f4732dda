/*
 * Driver-side interrupt handlers: the results a handler returns, the
 * installed-handler record and the request flags it carries.
 */
#pragma once

#include <tovek/cpumask.h>
#include <tovek/types.h>

struct task_struct;
struct proc_dir_entry;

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

extern "C" {
irqreturn_t no_action(int cpl, void *dev_id);
irqreturn_t irq_default_primary_handler(int irq, void *dev_id);
}
