/*
 * irq_work: per-CPU lock-free stacks of work claimed through the flags
 * word, run from the self-interrupt or, for lazy work and where no
 * self-interrupt exists, from the tick. Work for another CPU travels on
 * that CPU's cross-CPU call queue and runs from its call-function IPI.
 */
#include <asm/irq_work.h>
#include <asm/irqflags.h>
#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/hardirq.h>
#include <tovek/irq_work.h>
#include <tovek/percpu.h>
#include <tovek/preempt.h>
#include <tovek/sched.h>
#include <tovek/smp.h>
#include <tovek/tick.h>

DEFINE_PER_CPU(struct llist_head, raised_list)
DEFINE_PER_CPU(struct llist_head, lazy_list)

/*
 * Claiming sets PENDING and BUSY in one step; whoever finds PENDING
 * already set leaves the queueing to the one who set it. A work that is
 * running (BUSY alone) may be claimed again and runs once more.
 */
static bool irq_work_claim(struct irq_work *work)
{
	int oflags = atomic_fetch_or(IRQ_WORK_CLAIMED | CSD_TYPE_IRQ_WORK, &work->node.a_flags);
	return !(oflags & IRQ_WORK_PENDING);
}


static void irq_work_queue_local(struct irq_work *work)
{
	if (atomic_read(&work->node.a_flags) & IRQ_WORK_LAZY) {
		// A running tick will take it; only a stopped one needs waking.
		if (llist_add(&work->node.llist, this_cpu_ptr(&lazy_list)) && tick_nohz_tick_stopped())
			arch_irq_work_raise();
	} else {
		// One self-interrupt per transition from empty.
		if (llist_add(&work->node.llist, this_cpu_ptr(&raised_list)))
			arch_irq_work_raise();
	}
}

extern "C" bool irq_work_queue(struct irq_work *work)
{
	if (!irq_work_claim(work))
		return false;

	preempt_disable();
	irq_work_queue_local(work);
	preempt_enable();
	return true;
}

extern "C" bool irq_work_queue_on(struct irq_work *work, int cpu)
{
	// A number past the CPU tables would queue on memory that is no queue.
	if (WARN_ON_ONCE(cpu < 0 || static_cast<unsigned int>(cpu) >= nr_cpu_ids))
		return false;
	WARN_ON_ONCE(!cpu_online(cpu));

	if (!irq_work_claim(work))
		return false;

	preempt_disable();
	if (cpu != smp_processor_id()) {
		WARN_ON_ONCE(in_nmi());
		__smp_call_single_queue(cpu, &work->node.llist);
	} else {
		irq_work_queue_local(work);
	}
	preempt_enable();
	return true;
}

extern "C" bool irq_work_needs_cpu(void)
{
	struct llist_head *raised = this_cpu_ptr(&raised_list);
	struct llist_head *lazy = this_cpu_ptr(&lazy_list);

	if ((llist_empty(raised) || arch_irq_work_has_interrupt()) && llist_empty(lazy))
		return false;

	WARN_ON_ONCE(!cpu_online(smp_processor_id()));
	return true;
}

extern "C" void irq_work_single(void *arg)
{
	auto *work = static_cast<struct irq_work *>(arg);
	int flags;

	// From here on the work may be queued again; that queueing sees the
	// state the callback is about to read (pairs with the claim).
	flags = atomic_read(&work->node.a_flags);
	flags &= ~IRQ_WORK_PENDING;
	atomic_set(&work->node.a_flags, flags);
	smp_mb();

	work->func(work);

	// Free it unless it was claimed again while it ran.
	(void)atomic_cmpxchg(&work->node.a_flags, flags, flags & ~IRQ_WORK_BUSY);
}

static void irq_work_run_list(struct llist_head *list)
{
	struct irq_work *work, *tmp;
	struct llist_node *llnode;

	BUG_ON(!irqs_disabled());

	if (llist_empty(list))
		return;

	// Work queued by a callback goes to the emptied list: the next run.
	llnode = llist_del_all(list);
	llist_for_each_entry_safe(work, tmp, llnode, node.llist)
		irq_work_single(work);
}

extern "C" void irq_work_run(void)
{
	irq_work_run_list(this_cpu_ptr(&raised_list));
	irq_work_run_list(this_cpu_ptr(&lazy_list));
}

extern "C" void irq_work_tick(void)
{
	struct llist_head *raised = this_cpu_ptr(&raised_list);

	if (!llist_empty(raised) && !arch_irq_work_has_interrupt())
		irq_work_run_list(raised);
	irq_work_run_list(this_cpu_ptr(&lazy_list));
}

extern "C" void irq_work_sync(struct irq_work *work)
{
	while (irq_work_is_busy(work))
		cpu_relax();
}
