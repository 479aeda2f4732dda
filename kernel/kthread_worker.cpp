/*
 * Kthread workers: a dedicated kernel thread runs the items queued to it,
 * one at a time, in queueing order. One lock, one ready list, one list of
 * items waiting on their timers.
 */
#include <tovek/errno.h>
#include <tovek/kthread.h>
#include <tovek/printk.h>
#include <tovek/slab.h>
#include <tovek/sprintf.h>
#include <tovek/topology.h>

/* A flusher waits for this item, queued behind what it waits for. */
struct kthread_flush_work {
	struct kthread_work work;
	struct completion done;
};

namespace {

void kthread_flush_work_fn(struct kthread_work *work)
{
	complete(&container_of(work, struct kthread_flush_work, work)->done);
}

void init_flush_work(struct kthread_flush_work *fwork)
{
	kthread_init_work(&fwork->work, kthread_flush_work_fn);
	init_completion(&fwork->done);
}

bool queuing_blocked(struct kthread_work *work)
{
	return !list_empty(&work->node) || work->canceling;
}

void kthread_insert_work_sanity_check(struct kthread_worker *worker, struct kthread_work *work)
{
	WARN_ON_ONCE(!list_empty(&work->node));
	// An item stays with the worker it was first queued on.
	WARN_ON_ONCE(work->worker && work->worker != worker);
}

/* Links work before pos. */
void kthread_insert_work(struct kthread_worker *worker, struct kthread_work *work, struct list_head *pos)
	__must_hold(worker->lock)
{
	kthread_insert_work_sanity_check(worker, work);
	list_add_tail(&work->node, pos);
	work->worker = worker;
	if (!worker->current_work && worker->task)
		wake_up_process(worker->task);
}

void __kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
				  unsigned long delay) __must_hold(worker->lock)
{
	struct timer_list *timer = &dwork->timer;
	struct kthread_work *work = &dwork->work;

	WARN_ON_ONCE(timer->function != kthread_delayed_work_timer_fn);
	if (!delay) {
		kthread_insert_work(worker, work, &worker->work_list);
		return;
	}
	kthread_insert_work_sanity_check(worker, work);
	list_add(&work->node, &worker->delayed_work_list);
	work->worker = worker;
	timer->expires = jiffies + delay;
	add_timer(timer);
}

/*
 * Takes work, an item of worker, off its list without waiting for it to
 * run. A delayed item's timer is deleted with the lock released: while it
 * is, canceling keeps the item from being queued again.
 */
bool __kthread_cancel_work(struct kthread_worker *worker, struct kthread_work *work, bool is_dwork,
			   unsigned long *flags) __must_hold(worker->lock)
{
	if (is_dwork) {
		auto *dwork = container_of(work, struct kthread_delayed_work, work);
		work->canceling++;
		raw_spin_unlock_irqrestore(&worker->lock, *flags);
		del_timer_sync(&dwork->timer);
		raw_spin_lock_irqsave(&worker->lock, *flags);
		work->canceling--;
	}
	if (list_empty(&work->node))
		return false;
	list_del_init(&work->node);
	return true;
}

bool on_delayed_list(struct kthread_worker *worker, struct kthread_work *work) __must_hold(worker->lock)
{
	struct kthread_work *pos;
	list_for_each_entry(pos, &worker->delayed_work_list, node)
		if (pos == work)
			return true;
	return false;
}

bool __kthread_cancel_work_sync(struct kthread_work *work, bool is_dwork)
{
	struct kthread_worker *worker = work->worker;
	if (!worker)
		return false;
	unsigned long flags;
	raw_spin_lock_irqsave(&worker->lock, flags);
	WARN_ON_ONCE(work->worker != worker);
	bool ret = __kthread_cancel_work(worker, work, is_dwork, &flags);
	if (worker->current_work == work) {
		work->canceling++;
		raw_spin_unlock_irqrestore(&worker->lock, flags);
		kthread_flush_work(work);
		raw_spin_lock_irqsave(&worker->lock, flags);
		work->canceling--;
	}
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

struct kthread_worker *__kthread_create_worker(int cpu, unsigned int flags, const char *name)
{
	auto *worker = static_cast<struct kthread_worker *>(kzalloc(sizeof(struct kthread_worker), GFP_KERNEL));
	if (!worker)
		return static_cast<struct kthread_worker *>(ERR_PTR(-ENOMEM));
	kthread_init_worker(worker);
	int node = cpu >= 0 ? cpu_to_node(cpu) : NUMA_NO_NODE;
	struct task_struct *task = kthread_create_on_node(kthread_worker_fn, worker, node, "%s", name);
	if (IS_ERR(task)) {
		kfree(worker);
		return static_cast<struct kthread_worker *>(static_cast<void *>(task));
	}
	if (cpu >= 0)
		kthread_bind(task, static_cast<unsigned int>(cpu));
	worker->flags = flags;
	worker->task = task;
	wake_up_process(task);
	return worker;
}

} // namespace

extern "C" {

void __kthread_init_worker(struct kthread_worker *worker, const char *, void *)
	__no_lock_check("the worker is not yet visible: nothing else can reach it")
{
	*worker = {};
	raw_spin_lock_init(&worker->lock);
	INIT_LIST_HEAD(&worker->work_list);
	INIT_LIST_HEAD(&worker->delayed_work_list);
}

int kthread_worker_fn(void *worker_ptr)
{
	auto *worker = static_cast<struct kthread_worker *>(worker_ptr);

	WARN_ON(worker->task && worker->task != current);
	worker->task = current;
	// PENDING(pm): set_freezable for KTW_FREEZABLE (the freezer): nothing freezes yet.
	for (;;) {
		// Pairs with kthread_stop: the stop request or the wake-up is seen.
		set_current_state(TSTATE_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TSTATE_RUNNING);
			raw_spin_lock_irq(&worker->lock);
			worker->task = nullptr;
			raw_spin_unlock_irq(&worker->lock);
			return 0;
		}
		struct kthread_work *work = nullptr;
		raw_spin_lock_irq(&worker->lock);
		if (!list_empty(&worker->work_list)) {
			work = list_first_entry(&worker->work_list, struct kthread_work, node);
			list_del_init(&work->node);
		}
		// Left pointing at the item after it ran: flush and cancel look here.
		worker->current_work = work;
		raw_spin_unlock_irq(&worker->lock);
		if (work) {
			__set_current_state(TSTATE_RUNNING);
			work->func(work);
		} else {
			schedule();
		}
		cond_resched();
	}
}

struct kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...)
{
	char name[TASK_COMM_LEN];
	va_list args;
	va_start(args, namefmt);
	vsnprintf(name, sizeof(name), namefmt, args);
	va_end(args);
	return __kthread_create_worker(-1, flags, name);
}

struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char namefmt[], ...)
{
	char name[TASK_COMM_LEN];
	va_list args;
	va_start(args, namefmt);
	vsnprintf(name, sizeof(name), namefmt, args);
	va_end(args);
	return __kthread_create_worker(cpu, flags, name);
}

bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work)
{
	unsigned long flags;
	bool ret = false;
	raw_spin_lock_irqsave(&worker->lock, flags);
	if (!queuing_blocked(work)) {
		kthread_insert_work(worker, work, &worker->work_list);
		ret = true;
	}
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

void kthread_delayed_work_timer_fn(struct timer_list *t)
{
	struct kthread_delayed_work *dwork = from_timer(dwork, t, timer);
	struct kthread_work *work = &dwork->work;
	struct kthread_worker *worker = work->worker;
	if (WARN_ON_ONCE(!worker))
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&worker->lock, flags);
	WARN_ON_ONCE(work->worker != worker);
	WARN_ON_ONCE(list_empty(&work->node));
	list_del_init(&work->node);
	kthread_insert_work(worker, work, &worker->work_list);
	raw_spin_unlock_irqrestore(&worker->lock, flags);
}

bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
				unsigned long delay)
{
	unsigned long flags;
	bool ret = false;
	raw_spin_lock_irqsave(&worker->lock, flags);
	if (!queuing_blocked(&dwork->work)) {
		__kthread_queue_delayed_work(worker, dwork, delay);
		ret = true;
	}
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

bool kthread_mod_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
			      unsigned long delay)
{
	struct kthread_work *work = &dwork->work;
	unsigned long flags;
	bool ret = false;

	raw_spin_lock_irqsave(&worker->lock, flags);
	if (work->worker) {
		WARN_ON_ONCE(work->worker != worker);
		// Another task is cancelling it: it stays cancelled.
		if (work->canceling)
			goto out;
		ret = __kthread_cancel_work(worker, work, true, &flags);
	}
	__kthread_queue_delayed_work(worker, dwork, delay);
out:
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

/*
 * An item still waiting on its timer is on the delayed list, where a
 * flush item behind it would never run: wait until the timer has moved
 * it to the ready list, then flush that.
 */
void kthread_flush_work(struct kthread_work *work)
{
	struct kthread_worker *worker = work->worker;
	if (!worker)
		return;
	struct kthread_flush_work fwork;
	init_flush_work(&fwork);
	bool noop = false;

	raw_spin_lock_irq(&worker->lock);
	WARN_ON_ONCE(work->worker != worker);
	while (on_delayed_list(worker, work)) {
		raw_spin_unlock_irq(&worker->lock);
		schedule_timeout_uninterruptible(1);
		raw_spin_lock_irq(&worker->lock);
	}
	if (!list_empty(&work->node))
		kthread_insert_work(worker, &fwork.work, work->node.next);
	else if (worker->current_work == work)
		kthread_insert_work(worker, &fwork.work, worker->work_list.next);
	else
		noop = true;
	raw_spin_unlock_irq(&worker->lock);
	if (!noop)
		wait_for_completion(&fwork.done);
}

void kthread_flush_worker(struct kthread_worker *worker)
{
	struct kthread_flush_work fwork;
	init_flush_work(&fwork);
	kthread_queue_work(worker, &fwork.work);
	wait_for_completion(&fwork.done);
}

bool kthread_cancel_work_sync(struct kthread_work *work)
{
	return __kthread_cancel_work_sync(work, false);
}

bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *dwork)
{
	return __kthread_cancel_work_sync(&dwork->work, true);
}

void kthread_destroy_worker(struct kthread_worker *worker)
{
	struct task_struct *task = worker->task;
	if (WARN_ON(!task))
		return;
	kthread_flush_worker(worker);
	kthread_stop(task);
	WARN_ON(!list_empty(&worker->work_list));
	kfree(worker);
}

} // extern "C"
