/*
 * irq_work: a callback that code running where almost nothing is allowed
 * (NMIs, scheduler and tracing paths) asks to run soon in hard-interrupt
 * context on one CPU. Queueing is lock-free and NMI-safe.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/llist.h>
#include <tovek/types.h>

/* Node types of the cross-CPU call queue, in bits 4-7 of a node's flags. */
#define CSD_FLAG_TYPE_MASK 0xf0
#define CSD_TYPE_ASYNC 0x00
#define CSD_TYPE_SYNC 0x10
#define CSD_TYPE_IRQ_WORK 0x20
#define CSD_TYPE_TTWU 0x30

/* A node of the cross-CPU call queue; irq_work shares its layout. */
struct __call_single_node {
	atomic_t a_flags;
	struct llist_node llist;
};

#define IRQ_WORK_PENDING 0x1  // queued, callback not started
#define IRQ_WORK_BUSY 0x2     // claimed until the callback returned
#define IRQ_WORK_CLAIMED (IRQ_WORK_PENDING | IRQ_WORK_BUSY)
#define IRQ_WORK_LAZY 0x4     // may wait for the next tick
#define IRQ_WORK_HARD_IRQ 0x8 // runs in hard-interrupt context

struct irq_work {
	struct __call_single_node node;
	void (*func)(struct irq_work *);
};
static_assert(sizeof(struct irq_work) == 24);

#define __IRQ_WORK_INIT(fn, fl) { { ATOMIC_INIT(fl), { nullptr } }, (fn) }
#define IRQ_WORK_INIT(fn) __IRQ_WORK_INIT(fn, 0)
#define IRQ_WORK_INIT_LAZY(fn) __IRQ_WORK_INIT(fn, IRQ_WORK_LAZY)
#define IRQ_WORK_INIT_HARD(fn) __IRQ_WORK_INIT(fn, IRQ_WORK_HARD_IRQ)

static inline void init_irq_work(struct irq_work *work, void (*func)(struct irq_work *))
{
	atomic_set(&work->node.a_flags, 0);
	work->node.llist.next = nullptr;
	work->func = func;
}

static inline bool irq_work_is_pending(struct irq_work *work)
{
	return atomic_read(&work->node.a_flags) & IRQ_WORK_PENDING;
}

static inline bool irq_work_is_busy(struct irq_work *work)
{
	return atomic_read(&work->node.a_flags) & IRQ_WORK_BUSY;
}

extern "C" {
/* Queue on this CPU: true if queued, false if it was already pending. */
bool irq_work_queue(struct irq_work *work);
bool irq_work_queue_on(struct irq_work *work, int cpu);
/* Runs this CPU's queued work; interrupts must be off. */
void irq_work_run(void);
/* The tick's share: work no self-interrupt will run, and lazy work. */
void irq_work_tick(void);
/* Whether queued work still needs this CPU's tick. */
bool irq_work_needs_cpu(void);
/* Spins until work's callback is not running; interrupts must be on. */
void irq_work_sync(struct irq_work *work);
/* Runs one claimed work: for the cross-CPU call queue's handler. */
void irq_work_single(void *arg);
}
