/*
 * irq_work: a work is queued once however often it is asked for, is not
 * run by being queued, runs once from the tick on a machine without the
 * self-interrupt, and may queue itself again from its callback.
 *
 * The tick is what the test does around irq_work_tick: an interrupt
 * frame with interrupts masked.
 */
#include <asm/irq_work.h>
#include <asm/irqflags.h>
#include <tovek/hardirq.h>
#include <tovek/irq_work.h>
#include <tovek/ktest.h>

namespace {

void run_like(void (*runner)(void))
{
	unsigned long flags;

	local_irq_save(flags);
	irq_enter();
	runner();
	irq_exit();
	local_irq_restore(flags);
}

void tick(void)
{
	run_like(irq_work_tick);
}

struct counted_work {
	struct irq_work work;
	int runs;
	bool in_hardirq;
	bool requeue_once;
	bool requeued;
};

void count_work(struct irq_work *w)
{
	auto *c = container_of(w, struct counted_work, work);

	c->runs++;
	c->in_hardirq = in_hardirq();
	if (c->requeue_once && c->runs == 1)
		c->requeued = irq_work_queue(w);
}

void init_counted(struct counted_work *c)
{
	*c = {};
	init_irq_work(&c->work, count_work);
}

bool queue_here(struct irq_work *w)
{
	return irq_work_queue_on(w, smp_processor_id());
}

const struct {
	const char *how;
	bool (*queue)(struct irq_work *);
	void (*runner)(void);
} queue_paths[] = {
	{ "queue, tick", irq_work_queue, irq_work_tick },
	{ "queue on this CPU, tick", queue_here, irq_work_tick },
	{ "queue, the self-interrupt's run", irq_work_queue, irq_work_run },
};

} // namespace

KTEST_TABLE(irq_work, queued_twice_runs_once, queue_paths, c)
{
	struct counted_work w;
	init_counted(&w);

	// Never queued: nothing to wait for.
	irq_work_sync(&w.work);

	EXPECT_TRUE(c.queue(&w.work));
	EXPECT_FALSE(c.queue(&w.work));
	// Queued is not run: it waits, claimed, and keeps the tick.
	EXPECT_EQ(w.runs, 0);
	EXPECT_TRUE(irq_work_is_pending(&w.work));
	EXPECT_TRUE(irq_work_is_busy(&w.work));
	EXPECT_EQ(irq_work_needs_cpu(), !arch_irq_work_has_interrupt());

	run_like(c.runner);
	EXPECT_EQ(w.runs, 1);
	EXPECT_TRUE(w.in_hardirq);
	EXPECT_FALSE(irq_work_is_busy(&w.work));
	EXPECT_FALSE(irq_work_needs_cpu());
	irq_work_sync(&w.work);

	run_like(c.runner);
	EXPECT_EQ(w.runs, 1);

	// Free again after its run.
	EXPECT_TRUE(c.queue(&w.work));
	run_like(c.runner);
	EXPECT_EQ(w.runs, 2);
}

KTEST(irq_work, queued_from_its_callback_runs_after_the_current_run)
{
	struct counted_work w;
	init_counted(&w);
	w.requeue_once = true;

	EXPECT_TRUE(irq_work_queue(&w.work));
	tick();
	EXPECT_EQ(w.runs, 1);
	EXPECT_TRUE(w.requeued);
	// The finished run must not free the claim taken while it ran.
	EXPECT_TRUE(irq_work_is_pending(&w.work));
	EXPECT_TRUE(irq_work_is_busy(&w.work));

	tick();
	EXPECT_EQ(w.runs, 2);
	EXPECT_FALSE(irq_work_is_busy(&w.work));
}

KTEST(irq_work, lazy_work_holds_the_tick_until_it_ran)
{
	struct counted_work w;
	init_counted(&w);
	atomic_set(&w.work.node.a_flags, IRQ_WORK_LAZY);

	EXPECT_TRUE(irq_work_queue(&w.work));
	EXPECT_TRUE(irq_work_needs_cpu());
	EXPECT_EQ(w.runs, 0);

	tick();
	EXPECT_EQ(w.runs, 1);
	EXPECT_FALSE(irq_work_needs_cpu());
	// Still lazy for the next queueing.
	EXPECT_TRUE(atomic_read(&w.work.node.a_flags) & IRQ_WORK_LAZY);
}
