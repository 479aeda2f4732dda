/*
 * irq_work: a work is queued once however often it is asked for, is not
 * run by being queued, runs once from the self-interrupt (or from the tick
 * on a machine without one), and may queue itself again from its callback.
 *
 * The tick is what the test does around irq_work_tick: an interrupt
 * frame with interrupts masked.
 */
#include <asm/irq_work.h>
#include <asm/irqflags.h>
#include <tovek/delay.h>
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

/*
 * What a queued work waits for: the self-interrupt, taken once interrupts
 * are let in, or the tick where there is no self-interrupt.
 */
void let_it_run(void)
{
	unsigned long flags;

	if (!arch_irq_work_has_interrupt()) {
		tick();
		return;
	}
	local_irq_save(flags);
	local_irq_enable();
	udelay(100);
	local_irq_restore(flags);
}

void run_directly(void)
{
	run_like(irq_work_run);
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
	void (*let_run)(void);
} queue_paths[] = {
	{ "queue, self-interrupt", irq_work_queue, let_it_run },
	{ "queue on this CPU, self-interrupt", queue_here, let_it_run },
	{ "queue, the self-interrupt's run", irq_work_queue, run_directly },
};

} // namespace

KTEST_TABLE(irq_work, queued_twice_runs_once, queue_paths, c)
{
	struct counted_work w;
	unsigned long flags;
	init_counted(&w);
	// Masked: queued work must wait for the interrupt the case lets in.
	local_irq_save(flags);

	// Never queued: nothing to wait for.
	irq_work_sync(&w.work);

	EXPECT_TRUE(c.queue(&w.work));
	EXPECT_FALSE(c.queue(&w.work));
	// Queued is not run: it waits, claimed, and keeps the tick.
	EXPECT_EQ(w.runs, 0);
	EXPECT_TRUE(irq_work_is_pending(&w.work));
	EXPECT_TRUE(irq_work_is_busy(&w.work));
	EXPECT_EQ(irq_work_needs_cpu(), !arch_irq_work_has_interrupt());

	c.let_run();
	EXPECT_EQ(w.runs, 1);
	EXPECT_TRUE(w.in_hardirq);
	EXPECT_FALSE(irq_work_is_busy(&w.work));
	EXPECT_FALSE(irq_work_needs_cpu());
	irq_work_sync(&w.work);

	c.let_run();
	EXPECT_EQ(w.runs, 1);

	// Free again after its run.
	EXPECT_TRUE(c.queue(&w.work));
	c.let_run();
	EXPECT_EQ(w.runs, 2);
	local_irq_restore(flags);
}

KTEST(irq_work, queued_from_its_callback_runs_after_the_current_run)
{
	struct counted_work w;
	unsigned long flags;
	init_counted(&w);
	w.requeue_once = true;
	local_irq_save(flags);

	EXPECT_TRUE(irq_work_queue(&w.work));
	run_directly();
	EXPECT_EQ(w.runs, 1);
	EXPECT_TRUE(w.requeued);
	// The finished run must not free the claim taken while it ran.
	EXPECT_TRUE(irq_work_is_pending(&w.work));
	EXPECT_TRUE(irq_work_is_busy(&w.work));

	run_directly();
	EXPECT_EQ(w.runs, 2);
	EXPECT_FALSE(irq_work_is_busy(&w.work));
	local_irq_restore(flags);
}

KTEST(irq_work, lazy_work_holds_the_tick_until_it_ran)
{
	struct counted_work w;
	init_counted(&w);
	atomic_set(&w.work.node.a_flags, IRQ_WORK_LAZY);
	// Masked, so that the real tick does not run it first.
	unsigned long flags;
	local_irq_save(flags);

	EXPECT_TRUE(irq_work_queue(&w.work));
	EXPECT_TRUE(irq_work_needs_cpu());
	EXPECT_EQ(w.runs, 0);

	tick();
	EXPECT_EQ(w.runs, 1);
	EXPECT_FALSE(irq_work_needs_cpu());
	// Still lazy for the next queueing.
	EXPECT_TRUE(atomic_read(&w.work.node.a_flags) & IRQ_WORK_LAZY);
	local_irq_restore(flags);
}
