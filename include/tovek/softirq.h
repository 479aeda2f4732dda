/*
 * Soft interrupts and tasklets: ten fixed deferred handlers that run with
 * interrupts enabled on the way out of a hard interrupt, when bottom
 * halves are enabled again, or in the CPU's ksoftirqd thread; tasklets
 * are deferred functions queued on two of them.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/bottom_half.h>
#include <tovek/compiler.h>
#include <tovek/percpu.h>
#include <tovek/types.h>

/* In priority order: a lower number runs first in every pass. */
enum {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ,
	NET_TX_SOFTIRQ,
	NET_RX_SOFTIRQ,
	BLOCK_SOFTIRQ,
	IRQ_POLL_SOFTIRQ,
	TASKLET_SOFTIRQ,
	SCHED_SOFTIRQ,
	HRTIMER_SOFTIRQ,
	RCU_SOFTIRQ,
	NR_SOFTIRQS
};
static_assert(NR_SOFTIRQS == 10);

struct softirq_action {
	void (*action)(struct softirq_action *);
};

/* Per CPU: bit n of the pending mask means soft interrupt n was raised. */
typedef struct {
	unsigned int __softirq_pending;
} irq_cpustat_t;

struct task_struct;

extern "C" {
extern struct softirq_action softirq_vec[NR_SOFTIRQS];
extern const char *const softirq_to_name[NR_SOFTIRQS];
DECLARE_PER_CPU(irq_cpustat_t, irq_stat);
DECLARE_PER_CPU(struct task_struct *, ksoftirqd);

/* Boot-time registration of a soft interrupt's handler. */
void open_softirq(int nr, void (*action)(struct softirq_action *));
void raise_softirq(unsigned int nr);
/* Interrupts off; wakes ksoftirqd when no interrupt exit will follow. */
void raise_softirq_irqoff(unsigned int nr);
/* Interrupts off; only marks nr pending. */
void __raise_softirq_irqoff(unsigned int nr);
/* Runs what is pending here unless already in interrupt context. */
void do_softirq(void);
/* The soft-interrupt loop; interrupts off on entry and on return. */
void __do_softirq(void);
void wakeup_softirqd(void);
void softirq_init(void);

/* The body of "ksoftirqd/%u": whether it has work, and one round of it. */
int ksoftirqd_should_run(unsigned int cpu);
void run_ksoftirqd(unsigned int cpu);
}

static inline unsigned int local_softirq_pending(void)
{
	return READ_ONCE(this_cpu_ptr(&irq_stat)->__softirq_pending);
}

static inline void set_softirq_pending(unsigned int pending)
{
	WRITE_ONCE(this_cpu_ptr(&irq_stat)->__softirq_pending, pending);
}

static inline void or_softirq_pending(unsigned int bits)
{
	set_softirq_pending(local_softirq_pending() | bits);
}

/* ------------------------------------------------------------ tasklets */

enum {
	TASKLET_STATE_SCHED, // scheduled and on a list
	TASKLET_STATE_RUN    // running on some CPU
};

struct tasklet_struct {
	struct tasklet_struct *next;
	unsigned long state;
	atomic_t count; // disable depth: runs only at 0
	void (*func)(unsigned long data);
	unsigned long data;
};

/* A FIFO with constant-time append: tail is the last next field, or &head. */
struct tasklet_head {
	struct tasklet_struct *head;
	struct tasklet_struct **tail;
};

#define DECLARE_TASKLET(name, fn, arg) \
	struct tasklet_struct name = { nullptr, 0, ATOMIC_INIT(0), fn, arg }
#define DECLARE_TASKLET_DISABLED(name, fn, arg) \
	struct tasklet_struct name = { nullptr, 0, ATOMIC_INIT(1), fn, arg }

extern "C" {
void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void __tasklet_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule(struct tasklet_struct *t);
/* Process context: waits until t is neither queued nor running. */
void tasklet_kill(struct tasklet_struct *t);
/* For a tasklet left queued on a CPU that is offline. */
void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu);
/* The teardown step of the hot-plug state "softirq:dead": a dead CPU's tasklets run here. */
int takeover_tasklets(unsigned int cpu);
}

/* Scheduling a tasklet that is already queued does nothing: it runs once. */
static inline void tasklet_schedule(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_schedule(t);
}

static inline void tasklet_hi_schedule(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_hi_schedule(t);
}

/* Holds t off without waiting for a run in progress on another CPU. */
static inline void tasklet_disable_nosync(struct tasklet_struct *t)
{
	atomic_inc(&t->count);
	smp_mb__after_atomic();
}

/* Holds t off and waits until no run is in progress. */
static inline void tasklet_disable(struct tasklet_struct *t)
{
	tasklet_disable_nosync(t);
	while (test_bit(TASKLET_STATE_RUN, &t->state))
		cpu_relax();
	smp_mb();
}

static inline void tasklet_enable(struct tasklet_struct *t)
{
	smp_mb__before_atomic();
	atomic_dec(&t->count);
}
