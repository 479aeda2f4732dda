/*
 * Queueing and running work: choosing a pool_workqueue, the active
 * limit, the worker loop, concurrency management through the scheduler's
 * hooks, rescuers, and delayed and RCU-delayed items.
 */
#define pr_fmt(fmt) "workqueue: " fmt

#include "workqueue_internal.h"

#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/jiffies.h>
#include <tovek/kernel.h>
#include <tovek/kthread.h>
#include <tovek/moduleparam.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/string.h>
#include <tovek/topology.h>

extern "C" {
bool wq_debug_force_rr_cpu;
}
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "workqueue."
module_param_named(debug_force_rr_cpu, wq_debug_force_rr_cpu, bool, 0444);

DEFINE_PER_CPU(int, wq_rr_cpu_last);

static inline u32 busy_hash_key(struct work_struct *work)
{
	// Golden-ratio hash of the item's address.
	return static_cast<u32>((reinterpret_cast<unsigned long>(work) * 0x61C8864680B583EBUL) >>
				(64 - BUSY_WORKER_HASH_ORDER));
}

extern "C" {

/* ---------------------------------------------------------------- worker helpers */

void wake_up_worker(struct worker_pool *pool)
{
	if (!list_empty(&pool->idle_list))
		wake_up_process(list_first_entry(&pool->idle_list, struct worker, entry)->task);
}

struct worker *find_worker_executing_work(struct worker_pool *pool, struct work_struct *work)
{
	struct worker *worker;
	// Both address and function: a freed and reused item is a new item.
	hlist_for_each_entry(worker, &pool->busy_hash[busy_hash_key(work)], hentry)
		if (worker->current_work == work && worker->current_func == work->func)
			return worker;
	return nullptr;
}

void worker_set_flags(struct worker *worker, unsigned int flags)
{
	struct worker_pool *pool = worker->pool;
	WARN_ON_ONCE(worker->task != current);
	if ((flags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING))
		atomic_dec(&pool->nr_running);
	worker->flags |= flags;
}

void worker_clr_flags(struct worker *worker, unsigned int flags)
{
	struct worker_pool *pool = worker->pool;
	unsigned int oflags = worker->flags;
	WARN_ON_ONCE(worker->task != current);
	worker->flags &= ~flags;
	// Counted again once the last not-running flag is gone.
	if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING))
		if (!(worker->flags & WORKER_NOT_RUNNING))
			atomic_inc(&pool->nr_running);
}

struct worker *current_wq_worker(void)
{
	if (in_task() && (current->flags & PF_WQ_WORKER))
		return static_cast<struct worker *>(kthread_data(current));
	return nullptr;
}

/* ---------------------------------------------------------------- lists and the active limit */

void insert_work(struct pool_workqueue *pwq, struct work_struct *work, struct list_head *head,
		 unsigned int extra_flags)
{
	set_work_pwq(work, pwq, extra_flags);
	list_add_tail(&work->entry, head);
	get_pwq(pwq);
	// Pairs with the decrement in wq_worker_sleeping: either we see 0
	// and wake a worker, or the sleeper sees this item.
	smp_mb();
	if (!atomic_read(&pwq->pool->nr_running))
		wake_up_worker(pwq->pool);
}

void move_linked_works(struct work_struct *work, struct list_head *head, struct work_struct **nextp)
{
	// The item after the last one moved, read before each move.
	struct work_struct *n = list_next_entry(work, entry);
	while (true) {
		list_move_tail(&work->entry, head);
		if (!(*work_data_bits(work) & WORK_STRUCT_LINKED))
			break;
		work = n;
		n = list_next_entry(work, entry);
	}
	if (nextp)
		*nextp = n;
}

void pwq_activate_inactive_work(struct work_struct *work)
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	raw_spin_assert_held(&pwq->pool->lock);
	// PENDING(trace): the workqueue_activate_work trace event (tracing).
	if (list_empty(&pwq->pool->worklist))
		pwq->pool->watchdog_ts = jiffies;
	move_linked_works(work, &pwq->pool->worklist, nullptr);
	atomic_long_and(~static_cast<long>(WORK_STRUCT_INACTIVE), &work->data);
	pwq->nr_active++;
}

static void pwq_activate_first_inactive(struct pool_workqueue *pwq) __must_hold(pwq->pool->lock)
{
	pwq_activate_inactive_work(list_first_entry(&pwq->inactive_works, struct work_struct, entry));
}

void pwq_dec_nr_in_flight(struct pool_workqueue *pwq, int color)
{
	if (color != WORK_NO_COLOR) {
		pwq->nr_in_flight[color]--;
		pwq->nr_active--;
		if (!list_empty(&pwq->inactive_works) && pwq->nr_active < pwq->max_active)
			pwq_activate_first_inactive(pwq);

		if (pwq->flush_color == color && !pwq->nr_in_flight[color]) {
			pwq->flush_color = -1;
			wq_flush_color_done(pwq);
		}
	}
	put_pwq(pwq);
}

void pwq_adjust_max_active(struct pool_workqueue *pwq)
{
	struct workqueue_struct *wq = pwq->wq;
	bool freezable = wq->flags & WQ_FREEZABLE;

	// max_active changes only here, under wq->mutex which the caller
	// holds, so this peek without the pool's lock sees the settled value.
	if (!freezable && racy_read(pwq->max_active) == wq->saved_max_active)
		return;

	// Runs during early boot with interrupts off too.
	unsigned long flags;
	raw_spin_lock_irqsave(&pwq->pool->lock, flags);
	if (!freezable || !workqueue_freezing) {
		bool kick = false;
		pwq->max_active = wq->saved_max_active;
		while (!list_empty(&pwq->inactive_works) && pwq->nr_active < pwq->max_active) {
			pwq_activate_first_inactive(pwq);
			kick = true;
		}
		if (kick)
			wake_up_worker(pwq->pool);
	} else {
		pwq->max_active = 0;
	}
	raw_spin_unlock_irqrestore(&pwq->pool->lock, flags);
}

int wq_clamp_max_active(int max_active, unsigned int flags, const char *name)
{
	int lim = WQ_MAX_ACTIVE;
	if (flags & WQ_UNBOUND) {
		int per_cpu = WQ_MAX_UNBOUND_PER_CPU * static_cast<int>(cpumask_weight(cpu_possible_mask));
		lim = per_cpu > WQ_MAX_ACTIVE ? per_cpu : WQ_MAX_ACTIVE;
	}
	if (max_active < 1 || max_active > lim)
		pr_warn("max_active %d requested for %s is out of range, clamping between %d and %d\n", max_active,
			name, 1, lim);
	return max_active < 1 ? 1 : (max_active > lim ? lim : max_active);
}

void workqueue_set_max_active(struct workqueue_struct *wq, int max_active)
{
	if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
		return;
	max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);
	mutex_lock(&wq->mutex);
	wq->flags &= ~__WQ_ORDERED;
	wq->saved_max_active = max_active;
	struct pool_workqueue *pwq;
	for_each_pwq(pwq, wq)
		pwq_adjust_max_active(pwq);
	mutex_unlock(&wq->mutex);
}

} // extern "C"

/* ---------------------------------------------------------------- queueing */

/* Whether the caller runs an item of wq: only those may queue while it drains. */
static bool is_chained_work(struct workqueue_struct *wq)
{
	struct worker *worker = current_wq_worker();
	return worker && worker->current_pwq && worker->current_pwq->wq == wq;
}

static int wq_select_unbound_cpu(int cpu)
{
	static bool printed_dbg_warning;
	if (likely(!wq_debug_force_rr_cpu)) {
		if (cpumask_test_cpu(cpu, wq_unbound_cpumask))
			return cpu;
	} else if (!printed_dbg_warning) {
		pr_warn("round-robin CPU selection forced, expect performance impact\n");
		printed_dbg_warning = true;
	}
	if (cpumask_empty(wq_unbound_cpumask))
		return cpu;

	int new_cpu = __this_cpu_read(wq_rr_cpu_last);
	new_cpu = static_cast<int>(cpumask_next_and(new_cpu, wq_unbound_cpumask, cpu_online_mask));
	if (unlikely(static_cast<unsigned int>(new_cpu) >= nr_cpu_ids)) {
		new_cpu = static_cast<int>(cpumask_first_and(wq_unbound_cpumask, cpu_online_mask));
		if (unlikely(static_cast<unsigned int>(new_cpu) >= nr_cpu_ids))
			return cpu;
	}
	__this_cpu_write(wq_rr_cpu_last, new_cpu);
	return new_cpu;
}

/*
 * Takes the lock of the pool the item goes to and returns the pwq that
 * feeds it there: pwq itself, or, while the item still runs in another
 * pool for the same workqueue, its running instance's pwq, so that it is
 * queued behind that instance and never runs twice at once.
 */
static struct pool_workqueue *lock_target_pwq(struct workqueue_struct *wq, struct work_struct *work,
					      struct pool_workqueue *pwq)
	__no_lock_check("returns with the lock of the returned pwq's pool, which no annotation names")
{
	struct worker_pool *last_pool = get_work_pool(work);
	if (last_pool && last_pool != pwq->pool) {
		raw_spin_lock(&last_pool->lock);
		struct worker *worker = find_worker_executing_work(last_pool, work);
		if (worker && worker->current_pwq->wq == wq)
			return worker->current_pwq;
		raw_spin_unlock(&last_pool->lock);
	}
	raw_spin_lock(&pwq->pool->lock);
	return pwq;
}

extern "C" void __queue_work(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	unsigned int req_cpu = static_cast<unsigned int>(cpu);
	struct pool_workqueue *pwq;

	if (unlikely(wq->flags & __WQ_DRAINING) && WARN_ON_ONCE(!is_chained_work(wq))) {
		// Refused: give the claim back, or the item could never be
		// queued or cancelled again.
		set_work_pool_and_clear_pending(work, get_work_pool_id(work));
		return;
	}
	rcu_read_lock();
retry:
	if (wq->flags & WQ_UNBOUND) {
		if (req_cpu == WORK_CPU_UNBOUND)
			cpu = wq_select_unbound_cpu(static_cast<int>(raw_smp_processor_id()));
		pwq = unbound_pwq_by_node(wq, cpu_to_node(cpu));
	} else {
		if (req_cpu == WORK_CPU_UNBOUND)
			cpu = static_cast<int>(raw_smp_processor_id());
		pwq = wq->cpu_pwqs[cpu];
	}

	pwq = lock_target_pwq(wq, work, pwq);
	raw_spin_assert_held(&pwq->pool->lock);

	if (unlikely(!pwq->refcnt)) {
		if (wq->flags & WQ_UNBOUND) {
			// Being released after an attribute change: the
			// table holds its successor soon.
			raw_spin_unlock(&pwq->pool->lock);
			cpu_relax();
			goto retry;
		}
		WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
	}

	// PENDING(trace): the workqueue_queue_work trace event (tracing).

	if (WARN_ON(!list_empty(&work->entry)))
		goto out;

	{
		pwq->nr_in_flight[pwq->work_color]++;
		unsigned int work_flags = static_cast<unsigned int>(work_color_to_flags(pwq->work_color));
		struct list_head *worklist;
		if (likely(pwq->nr_active < pwq->max_active)) {
			// PENDING(trace): the workqueue_activate_work trace event (tracing).
			pwq->nr_active++;
			worklist = &pwq->pool->worklist;
			if (list_empty(worklist))
				pwq->pool->watchdog_ts = jiffies;
		} else {
			work_flags |= WORK_STRUCT_INACTIVE;
			worklist = &pwq->inactive_works;
		}
		insert_work(pwq, work, worklist, work_flags);
	}
out:
	raw_spin_unlock(&pwq->pool->lock);
	rcu_read_unlock();
}

extern "C" {

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	bool ret = false;
	unsigned long flags = arch_local_irq_save();
	if (!(atomic_long_fetch_or(WORK_STRUCT_PENDING, &work->data) & WORK_STRUCT_PENDING)) {
		__queue_work(cpu, wq, work);
		ret = true;
	}
	arch_local_irq_restore(flags);
	return ret;
}

bool queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work)
{
	// Meant for unbound workqueues: a per-CPU one ignores the node.
	WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND));

	bool ret = false;
	unsigned long flags = arch_local_irq_save();
	if (!(atomic_long_fetch_or(WORK_STRUCT_PENDING, &work->data) & WORK_STRUCT_PENDING)) {
		int cpu = WORK_CPU_UNBOUND;
		if (node >= 0 && node < MAX_NUMNODES && node_online(node)) {
			int this_cpu = static_cast<int>(raw_smp_processor_id());
			if (cpu_to_node(this_cpu) == node) {
				cpu = this_cpu;
			} else {
				unsigned int c;
				for_each_online_cpu(c) {
					if (cpu_to_node(static_cast<int>(c)) == node) {
						cpu = static_cast<int>(c);
						break;
					}
				}
			}
		}
		__queue_work(cpu, wq, work);
		ret = true;
	}
	arch_local_irq_restore(flags);
	return ret;
}

void delayed_work_timer_fn(struct timer_list *t)
{
	struct delayed_work *dwork = from_timer(dwork, t, timer);
	// Runs with interrupts off (the timer is irq-safe).
	__queue_work(dwork->cpu, dwork->wq, &dwork->work);
}

void __queue_delayed_work(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	struct timer_list *timer = &dwork->timer;
	struct work_struct *work = &dwork->work;

	WARN_ON_ONCE(!wq);
	WARN_ON_ONCE(timer->function != delayed_work_timer_fn);
	WARN_ON_ONCE(timer_pending(timer));
	WARN_ON_ONCE(!list_empty(&work->entry));

	// No timer for no delay: the item must not wait for the next tick.
	if (!delay) {
		__queue_work(cpu, wq, &dwork->work);
		return;
	}
	dwork->wq = wq;
	dwork->cpu = cpu;
	timer->expires = jiffies + delay;
	if (unlikely(cpu != WORK_CPU_UNBOUND))
		add_timer_on(timer, cpu);
	else
		add_timer(timer);
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	bool ret = false;
	unsigned long flags = arch_local_irq_save();
	if (!(atomic_long_fetch_or(WORK_STRUCT_PENDING, &dwork->work.data) & WORK_STRUCT_PENDING)) {
		__queue_delayed_work(cpu, wq, dwork, delay);
		ret = true;
	}
	arch_local_irq_restore(flags);
	return ret;
}

static void rcu_work_rcufn(struct callback_head *rcu)
{
	struct rcu_work *rwork = container_of(rcu, struct rcu_work, rcu);
	unsigned long flags = arch_local_irq_save();
	__queue_work(WORK_CPU_UNBOUND, rwork->wq, &rwork->work);
	arch_local_irq_restore(flags);
}

bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work *rwork)
{
	struct work_struct *work = &rwork->work;
	if (atomic_long_fetch_or(WORK_STRUCT_PENDING, &work->data) & WORK_STRUCT_PENDING)
		return false;
	rwork->wq = wq;
	call_rcu(&rwork->rcu, rcu_work_rcufn);
	return true;
}

/* ---------------------------------------------------------------- running */

void process_one_work(struct worker *worker, struct work_struct *work)
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	bool cpu_intensive = pwq->wq->flags & WQ_CPU_INTENSIVE;

	WARN_ON_ONCE(!(worker->pool->flags & POOL_DISASSOCIATED) &&
		     raw_smp_processor_id() != worker->pool->cpu);

	// One item never runs twice at once in a pool: run it after the
	// instance already running.
	struct worker *collision = find_worker_executing_work(worker->pool, work);
	if (unlikely(collision)) {
		move_linked_works(work, &collision->scheduled, nullptr);
		return;
	}

	hlist_add_head(&worker->hentry, &worker->pool->busy_hash[busy_hash_key(work)]);
	worker->current_work = work;
	worker->current_func = work->func;
	worker->current_pwq = pwq;
	int work_color = get_work_color(static_cast<unsigned long>(atomic_long_read(&work->data)));
	strscpy(worker->desc, pwq->wq->name, WORKER_DESC_LEN);
	list_del_init(&work->entry);

	if (unlikely(cpu_intensive))
		worker_set_flags(worker, WORKER_CPU_INTENSIVE);

	// Chain execution for workers outside the running count.
	if (pool_wants_runner(worker->pool))
		wake_up_worker(worker->pool);

	// From here the item may be queued again, even while it runs.
	set_work_pool_and_clear_pending(work, worker->pool->id);

	raw_spin_unlock_irq(&worker->pool->lock);
	// PENDING(trace): the workqueue_execute_start and workqueue_execute_end
	// trace events (tracing).
	worker->current_func(work);

	if (unlikely(preempt_count() != 0)) {
		pr_err("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n     last function: %ps\n",
		       current->comm, preempt_count(), current->pid, reinterpret_cast<void *>(worker->current_func));
		dump_stack();
	}

	cond_resched();
	raw_spin_lock_irq(&worker->pool->lock);

	if (unlikely(cpu_intensive))
		worker_clr_flags(worker, WORKER_CPU_INTENSIVE);

	worker->last_func = worker->current_func;
	hlist_del_init(&worker->hentry);
	worker->current_work = nullptr;
	worker->current_func = nullptr;
	worker->current_pwq = nullptr;
	raw_spin_assert_held(&pwq->pool->lock); // the item's pwq feeds this pool
	pwq_dec_nr_in_flight(pwq, work_color);
}

} // extern "C"

static void process_scheduled_works(struct worker *worker) __must_hold(worker->pool->lock)
{
	while (!list_empty(&worker->scheduled))
		process_one_work(worker, list_first_entry(&worker->scheduled, struct work_struct, entry));
}

static void set_pf_worker(bool val)
{
	mutex_lock(&wq_pool_attach_mutex);
	if (val)
		current->flags |= PF_WQ_WORKER;
	else
		current->flags &= ~PF_WQ_WORKER;
	mutex_unlock(&wq_pool_attach_mutex);
}

extern "C" int worker_thread(void *data)
{
	auto *worker = static_cast<struct worker *>(data);

	set_pf_worker(true);
woke_up:
	raw_spin_lock_irq(&worker->pool->lock);

	if (unlikely(worker->flags & WORKER_DIE)) {
		raw_spin_unlock_irq(&worker->pool->lock);
		set_pf_worker(false);
		strscpy(worker->task->comm, "kworker/dying", sizeof(worker->task->comm));
		ida_free(&worker->pool->worker_ida, static_cast<unsigned int>(worker->id));
		worker_detach_from_pool(worker);
		WARN_ON_ONCE(!list_empty(&worker->entry));
		kfree(worker);
		return 0;
	}

	worker_leave_idle(worker);
recheck:
	if (!pool_wants_runner(worker->pool))
		goto sleep;
	if (unlikely(!worker->pool->nr_idle) && manage_workers(worker))
		goto recheck;

	WARN_ON_ONCE(!list_empty(&worker->scheduled));
	worker_clr_flags(worker, WORKER_PREP | WORKER_REBOUND);

	do {
		struct work_struct *work = list_first_entry(&worker->pool->worklist, struct work_struct, entry);
		worker->pool->watchdog_ts = jiffies;
		if (likely(!(*work_data_bits(work) & WORK_STRUCT_LINKED))) {
			process_one_work(worker, work);
			if (unlikely(!list_empty(&worker->scheduled)))
				process_scheduled_works(worker);
		} else {
			move_linked_works(work, &worker->scheduled, nullptr);
			process_scheduled_works(worker);
		}
	} while (pool_should_continue(worker->pool));

	worker_set_flags(worker, WORKER_PREP);
sleep:
	worker_enter_idle(worker);
	__set_current_state(TSTATE_IDLE);
	raw_spin_unlock_irq(&worker->pool->lock);
	schedule();
	goto woke_up;
}

/* ---------------------------------------------------------------- rescuers */

static void send_mayday_again(struct pool_workqueue *pwq) __must_hold(pwq->pool->lock)
{
	struct workqueue_struct *wq = pwq->wq;
	raw_spin_lock(&wq_mayday_lock);
	if (wq->rescuer && list_empty(&pwq->mayday_node)) {
		get_pwq(pwq);
		list_add_tail(&pwq->mayday_node, &wq->maydays);
	}
	raw_spin_unlock(&wq_mayday_lock);
}

extern "C" int rescuer_thread(void *data)
{
	auto *rescuer = static_cast<struct worker *>(data);
	struct workqueue_struct *wq = rescuer->rescue_wq;

	// Its nice level was set before its first wake-up: the scheduler
	// changes the weight only of tasks that are not queued.
	// WORKER_PREP stays set: a rescuer never counts as running.
	set_pf_worker(true);
repeat:
	set_current_state(TSTATE_IDLE);
	// Act on a stop only once every mayday is served.
	bool should_stop = kthread_should_stop();

	raw_spin_lock_irq(&wq_mayday_lock);
	while (!list_empty(&wq->maydays)) {
		struct pool_workqueue *pwq = list_first_entry(&wq->maydays, struct pool_workqueue, mayday_node);
		struct worker_pool *pool = pwq->pool;
		bool first = true;

		__set_current_state(TSTATE_RUNNING);
		list_del_init(&pwq->mayday_node);
		raw_spin_unlock_irq(&wq_mayday_lock);

		worker_attach_to_pool(rescuer, pool);

		raw_spin_lock_irq(&pool->lock);
		// The same lock by the names the calls below use: the rescuer is
		// attached to the pwq's pool.
		raw_spin_assert_held(&rescuer->pool->lock);
		raw_spin_assert_held(&pwq->pool->lock);
		WARN_ON_ONCE(!list_empty(&rescuer->scheduled));
		struct work_struct *work, *n;
		list_for_each_entry_safe(work, n, &pool->worklist, entry) {
			if (get_work_pwq(work) == pwq) {
				if (first)
					pool->watchdog_ts = jiffies;
				move_linked_works(work, &rescuer->scheduled, &n);
			}
			first = false;
		}
		if (!list_empty(&rescuer->scheduled)) {
			process_scheduled_works(rescuer);
			// More items of this pwq may be waiting behind the
			// ones run; ask again while no worker can be made.
			if (pwq->nr_active && pool_lacks_worker(pool))
				send_mayday_again(pwq);
		}
		put_pwq(pwq);
		if (pool_wants_runner(pool))
			wake_up_worker(pool);
		raw_spin_unlock_irq(&pool->lock);

		worker_detach_from_pool(rescuer);
		raw_spin_lock_irq(&wq_mayday_lock);
	}
	raw_spin_unlock_irq(&wq_mayday_lock);

	if (should_stop) {
		__set_current_state(TSTATE_RUNNING);
		set_pf_worker(false);
		return 0;
	}
	WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
	schedule();
	goto repeat;
}

/* ---------------------------------------------------------------- scheduler hooks */

extern "C" {

void wq_worker_sleeping(struct task_struct *task)
{
	auto *worker = static_cast<struct worker *>(kthread_data(task));
	if (worker->flags & WORKER_NOT_RUNNING)
		return;
	if (worker->sleeping)
		return;
	worker->sleeping = 1;

	struct worker_pool *pool = worker->pool;
	raw_spin_lock_irq(&pool->lock);
	// Last runner going to sleep with work left: start another worker.
	if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist))
		wake_up_worker(pool);
	raw_spin_unlock_irq(&pool->lock);
}

void wq_worker_running(struct task_struct *task)
{
	auto *worker = static_cast<struct worker *>(kthread_data(task));
	if (!worker->sleeping)
		return;
	if (!(worker->flags & WORKER_NOT_RUNNING))
		atomic_inc(&worker->pool->nr_running);
	worker->sleeping = 0;
}

} // extern "C"
