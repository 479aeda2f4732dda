/*
 * Waiting for work and taking it back: flush barriers, the flush colours
 * of a workqueue, draining, grabbing a pending item, cancelling with its
 * waiters, and the helpers built on them.
 */
#define pr_fmt(fmt) "workqueue: " fmt

#include "workqueue_internal.h"

#include <tovek/cpu.h>
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/wait.h>

/* A flush barrier: queued behind the item waited for, on the flusher's stack. */
struct wq_barrier {
	struct work_struct work;
	struct completion done;
	struct task_struct *task;
};

struct wq_flusher {
	struct list_head list;
	int flush_color;	// -1 until assigned
	struct completion done;
};

static void wq_barrier_func(struct work_struct *work)
{
	struct wq_barrier *barr = container_of(work, struct wq_barrier, work);
	complete(&barr->done);
}

/* ---------------------------------------------------------------- dependency warnings */

static void check_flush_dependency(struct workqueue_struct *target_wq, struct work_struct *target_work)
{
	work_func_t target_func = target_work ? target_work->func : nullptr;
	if (target_wq->flags & WQ_MEM_RECLAIM)
		return;

	static bool warned_memalloc, warned_reclaim;
	struct worker *worker = current_wq_worker();
	if (!warned_memalloc && (current->flags & PF_MEMALLOC)) {
		warned_memalloc = true;
		WARN(true, "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%ps", current->pid,
		     current->comm, target_wq->name, reinterpret_cast<void *>(target_func));
	}
	if (!warned_reclaim && worker && worker->current_pwq &&
	    (worker->current_pwq->wq->flags & (WQ_MEM_RECLAIM | __WQ_LEGACY)) == WQ_MEM_RECLAIM) {
		warned_reclaim = true;
		WARN(true, "workqueue: WQ_MEM_RECLAIM %s:%ps is flushing !WQ_MEM_RECLAIM %s:%ps",
		     worker->current_pwq->wq->name, reinterpret_cast<void *>(worker->current_func), target_wq->name,
		     reinterpret_cast<void *>(target_func));
	}
}

/* ---------------------------------------------------------------- flushing one item */

/* The barrier goes right behind target, or first on the worker running it. */
static void insert_wq_barrier(struct pool_workqueue *pwq, struct wq_barrier *barr, struct work_struct *target,
			      struct worker *worker) __must_hold(pwq->pool->lock)
{
	unsigned int linked = 0;
	INIT_WORK_ONSTACK(&barr->work, wq_barrier_func);
	atomic_long_or(WORK_STRUCT_PENDING, &barr->work.data);
	init_completion(&barr->done);
	barr->task = current;

	struct list_head *head;
	if (worker) {
		head = worker->scheduled.next;
	} else {
		unsigned long *bits = work_data_bits(target);
		head = target->entry.next;
		// The barrier keeps the target's link so a chain stays whole.
		linked = static_cast<unsigned int>(*bits & WORK_STRUCT_LINKED);
		atomic_long_or(WORK_STRUCT_LINKED, &target->data);
	}
	insert_work(pwq, &barr->work, head, static_cast<unsigned int>(work_color_to_flags(WORK_NO_COLOR)) | linked);
}

static bool start_flush_work(struct work_struct *work, struct wq_barrier *barr)
{
	struct worker *worker = nullptr;
	struct pool_workqueue *pwq;

	cond_resched();
	arch_local_irq_disable();
	struct worker_pool *pool = get_work_pool(work);
	if (!pool) {
		arch_local_irq_enable();
		return false;
	}
	raw_spin_lock(&pool->lock);
	pwq = get_work_pwq(work);
	if (pwq) {
		// Moved to another pool meanwhile: that queueing is not ours to wait for.
		if (unlikely(pwq->pool != pool))
			goto already_gone;
	} else {
		worker = find_worker_executing_work(pool, work);
		if (!worker)
			goto already_gone;
		pwq = worker->current_pwq;
	}
	// Either way the pwq feeds this pool, whose lock the caller holds.
	raw_spin_assert_held(&pwq->pool->lock);
	check_flush_dependency(pwq->wq, work);
	insert_wq_barrier(pwq, barr, work, worker);
	raw_spin_unlock_irq(&pool->lock);
	return true;
already_gone:
	raw_spin_unlock_irq(&pool->lock);
	return false;
}

extern "C" {

bool flush_work(struct work_struct *work)
{
	if (WARN_ON(!wq_online))
		return false;
	struct wq_barrier barr;
	if (!start_flush_work(work, &barr))
		return false;
	wait_for_completion(&barr.done);
	return true;
}

bool flush_delayed_work(struct delayed_work *dwork)
{
	arch_local_irq_disable();
	if (del_timer(&dwork->timer))
		__queue_work(dwork->cpu, dwork->wq, &dwork->work);
	arch_local_irq_enable();
	return flush_work(&dwork->work);
}

bool flush_rcu_work(struct rcu_work *rwork)
{
	if (work_pending(&rwork->work)) {
		rcu_barrier();
		flush_work(&rwork->work);
		return true;
	}
	return flush_work(&rwork->work);
}

} // extern "C"

/* ---------------------------------------------------------------- flushing a workqueue */

static bool flush_workqueue_prep_pwqs(struct workqueue_struct *wq, int flush_color, int work_color)
{
	bool wait = false;
	if (flush_color >= 0) {
		WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
		// A bias held while the pwqs are prepared.
		atomic_set(&wq->nr_pwqs_to_flush, 1);
	}
	struct pool_workqueue *pwq;
	for_each_pwq(pwq, wq) {
		raw_spin_lock_irq(&pwq->pool->lock);
		if (flush_color >= 0) {
			WARN_ON_ONCE(pwq->flush_color != -1);
			if (pwq->nr_in_flight[flush_color]) {
				pwq->flush_color = flush_color;
				atomic_inc(&wq->nr_pwqs_to_flush);
				wait = true;
			}
		}
		if (work_color >= 0) {
			WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
			pwq->work_color = work_color;
		}
		raw_spin_unlock_irq(&pwq->pool->lock);
	}
	if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
		complete(&wq->first_flusher->done);
	return wait;
}

extern "C" void flush_workqueue(struct workqueue_struct *wq)
{
	struct wq_flusher this_flusher = { LIST_HEAD_INIT(this_flusher.list), -1, COMPLETION_INITIALIZER(this_flusher.done) };

	if (WARN_ON(!wq_online))
		return;

	mutex_lock(&wq->mutex);
	int next_color = work_next_color(wq->work_color);
	if (next_color != wq->flush_color) {
		// The colour space is not full: this flusher takes the current colour.
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
		this_flusher.flush_color = wq->work_color;
		wq->work_color = next_color;
		if (!wq->first_flusher) {
			WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
			wq->first_flusher = &this_flusher;
			if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
				wq->flush_color = next_color;
				wq->first_flusher = nullptr;
				goto out_unlock;
			}
		} else {
			WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
			list_add_tail(&this_flusher.list, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}
	} else {
		// Full: a colour is assigned once one is freed.
		list_add_tail(&this_flusher.list, &wq->flusher_overflow);
	}
	check_flush_dependency(wq, nullptr);
	mutex_unlock(&wq->mutex);

	wait_for_completion(&this_flusher.done);

	if (READ_ONCE(wq->first_flusher) != &this_flusher)
		return;

	mutex_lock(&wq->mutex);
	if (wq->first_flusher != &this_flusher)
		goto out_unlock;
	WRITE_ONCE(wq->first_flusher, nullptr);
	WARN_ON_ONCE(!list_empty(&this_flusher.list));
	WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);

	while (true) {
		struct wq_flusher *next, *tmp;
		list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
			if (next->flush_color != wq->flush_color)
				break;
			list_del_init(&next->list);
			complete(&next->done);
		}
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));
		wq->flush_color = work_next_color(wq->flush_color);

		if (!list_empty(&wq->flusher_overflow)) {
			list_for_each_entry(tmp, &wq->flusher_overflow, list)
				tmp->flush_color = wq->work_color;
			wq->work_color = work_next_color(wq->work_color);
			list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}
		if (list_empty(&wq->flusher_queue)) {
			WARN_ON_ONCE(wq->flush_color != wq->work_color);
			break;
		}
		WARN_ON_ONCE(wq->flush_color == wq->work_color);
		next = list_first_entry(&wq->flusher_queue, struct wq_flusher, list);
		WARN_ON_ONCE(wq->flush_color != next->flush_color);
		list_del_init(&next->list);
		wq->first_flusher = next;
		if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
			break;
		wq->first_flusher = nullptr;
	}
out_unlock:
	mutex_unlock(&wq->mutex);
}

/*
 * The pool's lock orders this after the flusher's set-up: it chose
 * first_flusher before it gave the pwq its flush colour under that lock.
 */
extern "C" void wq_flush_color_done(struct pool_workqueue *pwq)
{
	struct workqueue_struct *wq = pwq->wq;
	if (atomic_dec_and_test(&wq->nr_pwqs_to_flush))
		complete(&wq->first_flusher->done);
}

extern "C" void drain_workqueue(struct workqueue_struct *wq)
{
	unsigned int flush_cnt = 0;

	mutex_lock(&wq->mutex);
	if (!wq->nr_drainers++)
		wq->flags |= __WQ_DRAINING;
	mutex_unlock(&wq->mutex);
reflush:
	flush_workqueue(wq);

	mutex_lock(&wq->mutex);
	struct pool_workqueue *pwq;
	for_each_pwq(pwq, wq) {
		raw_spin_lock_irq(&pwq->pool->lock);
		bool drained = !pwq->nr_active && list_empty(&pwq->inactive_works);
		raw_spin_unlock_irq(&pwq->pool->lock);
		if (drained)
			continue;
		if (++flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
			pr_warn("workqueue %s: drain_workqueue() isn't complete after %u tries\n", wq->name, flush_cnt);
		mutex_unlock(&wq->mutex);
		goto reflush;
	}
	if (!--wq->nr_drainers)
		wq->flags &= ~__WQ_DRAINING;
	mutex_unlock(&wq->mutex);
}

/* ---------------------------------------------------------------- grabbing and cancelling */

/*
 * 1: taken off a timer or a list, 0: was idle and is now claimed, both
 * with interrupts off and saved in *flags; -EAGAIN: being queued, retry;
 * -ENOENT: another task is cancelling it.
 */
static int try_to_grab_pending(struct work_struct *work, bool is_dwork, unsigned long *flags)
{
	*flags = arch_local_irq_save();

	if (is_dwork) {
		struct delayed_work *dwork = to_delayed_work(work);
		// The timer fires with interrupts off, so it cannot run now.
		if (likely(del_timer(&dwork->timer)))
			return 1;
	}
	if (!(atomic_long_fetch_or(WORK_STRUCT_PENDING, &work->data) & WORK_STRUCT_PENDING))
		return 0;

	rcu_read_lock();
	struct worker_pool *pool = get_work_pool(work);
	if (pool) {
		raw_spin_lock(&pool->lock);
		struct pool_workqueue *pwq = get_work_pwq(work);
		if (pwq && pwq->pool == pool) {
			raw_spin_assert_held(&pwq->pool->lock);
			// Activate first so that linked barriers reach the worklist.
			if (*work_data_bits(work) & WORK_STRUCT_INACTIVE)
				pwq_activate_inactive_work(work);
			list_del_init(&work->entry);
			pwq_dec_nr_in_flight(pwq, get_work_color(*work_data_bits(work)));
			set_work_pool_and_keep_pending(work, pool->id);
			raw_spin_unlock(&pool->lock);
			rcu_read_unlock();
			return 1;
		}
		raw_spin_unlock(&pool->lock);
	}
	rcu_read_unlock();
	arch_local_irq_restore(*flags);
	if (*work_data_bits(work) & WORK_OFFQ_CANCELING)
		return -ENOENT;
	cpu_relax();
	return -EAGAIN;
}

static bool __cancel_work(struct work_struct *work, bool is_dwork)
{
	unsigned long flags;
	int ret;
	do {
		ret = try_to_grab_pending(work, is_dwork, &flags);
	} while (unlikely(ret == -EAGAIN));
	if (unlikely(ret < 0))
		return false;
	set_work_pool_and_clear_pending(work, get_work_pool_id(work));
	arch_local_irq_restore(flags);
	return ret;
}

/* Waiters for another canceller of the same item. */
static DECLARE_WAIT_QUEUE_HEAD(cancel_waitq);

struct cwt_wait {
	struct wait_queue_entry wait;
	struct work_struct *work;
};

static int cwt_wakefn(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	struct cwt_wait *cwait = container_of(wait, struct cwt_wait, wait);
	if (cwait->work != key)
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

static bool __cancel_work_timer(struct work_struct *work, bool is_dwork)
{
	unsigned long flags;
	int ret;
	do {
		ret = try_to_grab_pending(work, is_dwork, &flags);
		if (unlikely(ret == -ENOENT)) {
			struct cwt_wait cwait;
			init_wait_entry(&cwait.wait, 0);
			cwait.wait.func = cwt_wakefn;
			cwait.work = work;
			prepare_to_wait_exclusive(&cancel_waitq, &cwait.wait, TSTATE_UNINTERRUPTIBLE);
			if (*work_data_bits(work) & WORK_OFFQ_CANCELING)
				schedule();
			finish_wait(&cancel_waitq, &cwait.wait);
		}
	} while (unlikely(ret < 0));

	// Queuers cannot claim it and other cancellers wait from here on.
	set_work_pool_canceling(work, get_work_pool_id(work));
	arch_local_irq_restore(flags);

	if (wq_online)
		flush_work(work);

	// The item is idle and forgets its pool.
	smp_wmb();
	WARN_ON_ONCE(!work_pending(work));
	atomic_long_set(&work->data, static_cast<long>(WORK_STRUCT_NO_POOL));

	smp_mb();
	if (waitqueue_active(&cancel_waitq))
		__wake_up(&cancel_waitq, TSTATE_NORMAL, 1, work);
	return ret;
}

extern "C" {

bool cancel_work(struct work_struct *work)
{
	return __cancel_work(work, false);
}

bool cancel_delayed_work(struct delayed_work *dwork)
{
	return __cancel_work(&dwork->work, true);
}

bool cancel_work_sync(struct work_struct *work)
{
	return __cancel_work_timer(work, false);
}

bool cancel_delayed_work_sync(struct delayed_work *dwork)
{
	return __cancel_work_timer(&dwork->work, true);
}

bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	unsigned long flags;
	int ret;
	do {
		ret = try_to_grab_pending(&dwork->work, true, &flags);
	} while (unlikely(ret == -EAGAIN));
	if (likely(ret >= 0)) {
		__queue_delayed_work(cpu, wq, dwork, delay);
		arch_local_irq_restore(flags);
	}
	// -ENOENT: someone else cancels it; that counts as pending.
	return ret != 0;
}

unsigned int work_busy(struct work_struct *work)
{
	unsigned int ret = 0;
	if (work_pending(work))
		ret |= WORK_BUSY_PENDING;
	unsigned long flags = arch_local_irq_save();
	rcu_read_lock();
	struct worker_pool *pool = get_work_pool(work);
	if (pool) {
		raw_spin_lock(&pool->lock);
		if (find_worker_executing_work(pool, work))
			ret |= WORK_BUSY_RUNNING;
		raw_spin_unlock(&pool->lock);
	}
	rcu_read_unlock();
	arch_local_irq_restore(flags);
	return ret;
}

} // extern "C"

/* ---------------------------------------------------------------- helpers */

struct work_for_cpu {
	struct work_struct work;
	long (*fn)(void *);
	void *arg;
	long ret;
};

static void work_for_cpu_fn(struct work_struct *work)
{
	struct work_for_cpu *wfc = container_of(work, struct work_for_cpu, work);
	wfc->ret = wfc->fn(wfc->arg);
}

extern "C" {

long work_on_cpu(int cpu, long (*fn)(void *), void *arg)
{
	struct work_for_cpu wfc = { {}, fn, arg, 0 };
	INIT_WORK_ONSTACK(&wfc.work, work_for_cpu_fn);
	schedule_work_on(cpu, &wfc.work);
	flush_work(&wfc.work);
	return wfc.ret;
}

long work_on_cpu_safe(int cpu, long (*fn)(void *), void *arg)
{
	// The CPU stays online until fn has run there.
	long ret = -ENODEV;
	cpus_read_lock();
	if (cpu_online(cpu))
		ret = work_on_cpu(cpu, fn, arg);
	cpus_read_unlock();
	return ret;
}

int schedule_on_each_cpu(work_func_t func)
{
	auto *works = static_cast<struct work_struct *>(kcalloc(nr_cpu_ids, sizeof(struct work_struct), GFP_KERNEL));
	if (!works)
		return -ENOMEM;
	// The CPUs flushed are the ones queued on.
	cpus_read_lock();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		INIT_WORK(&works[cpu], func);
		schedule_work_on(static_cast<int>(cpu), &works[cpu]);
	}
	for_each_online_cpu(cpu)
		flush_work(&works[cpu]);
	cpus_read_unlock();
	kfree(works);
	return 0;
}

int execute_in_process_context(work_func_t fn, struct execute_work *ew)
{
	if (!in_interrupt()) {
		fn(&ew->work);
		return 0;
	}
	INIT_WORK(&ew->work, fn);
	schedule_work(&ew->work);
	return 1;
}

} // extern "C"
