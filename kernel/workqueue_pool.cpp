/*
 * Worker pools: the work data word, pools and their pool_workqueues,
 * creating, attaching and culling workers, the manager role and the
 * mayday timer, and the shared unbound pools.
 */
#define pr_fmt(fmt) "workqueue: " fmt

#include "workqueue_internal.h"

#include <tovek/bug.h>
#include <tovek/err.h>
#include <tovek/init.h>
#include <tovek/errno.h>
#include <tovek/jhash.h>
#include <tovek/jiffies.h>
#include <tovek/kthread.h>
#include <tovek/printk.h>
#include <tovek/rculist.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/topology.h>
#include <tovek/wait.h>

extern "C" {
DEFINE_PER_CPU(struct worker_pool[NR_STD_WORKER_POOLS], cpu_worker_pools);
DEFINE_IDR(worker_pool_idr);
DEFINE_MUTEX(wq_pool_mutex);
DEFINE_MUTEX(wq_pool_attach_mutex);
DEFINE_RAW_SPINLOCK(wq_mayday_lock);
LIST_HEAD(workqueues);
bool wq_online;
bool workqueue_freezing;
struct cpumask *wq_unbound_cpumask;
bool wq_numa_enabled;
struct kmem_cache *pwq_cache;
}

struct hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];
static DECLARE_WAIT_QUEUE_HEAD(manager_wait);

/* ---------------------------------------------------------------- the work data word */

static void set_work_data(struct work_struct *work, unsigned long data, unsigned long flags)
{
	WARN_ON_ONCE(!work_pending(work));
	atomic_long_set(&work->data, static_cast<long>(data | flags));
}

extern "C" {

void set_work_pwq(struct work_struct *work, struct pool_workqueue *pwq, unsigned long extra)
{
	set_work_data(work, reinterpret_cast<unsigned long>(pwq), WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | extra);
}

void set_work_pool_and_keep_pending(struct work_struct *work, int pool_id)
{
	set_work_data(work, static_cast<unsigned long>(pool_id) << WORK_OFFQ_POOL_SHIFT, WORK_STRUCT_PENDING);
}

void set_work_pool_canceling(struct work_struct *work, int pool_id)
{
	set_work_data(work, static_cast<unsigned long>(pool_id) << WORK_OFFQ_POOL_SHIFT,
		      WORK_OFFQ_CANCELING | WORK_STRUCT_PENDING);
}

void set_work_pool_and_clear_pending(struct work_struct *work, int pool_id)
{
	// Whatever the item wrote before is seen by whoever queues it next;
	// the full barrier orders the clear before the function's loads.
	smp_wmb();
	set_work_data(work, static_cast<unsigned long>(pool_id) << WORK_OFFQ_POOL_SHIFT, 0);
	smp_mb();
}

struct pool_workqueue *get_work_pwq(struct work_struct *work)
{
	return work_data_pwq(static_cast<unsigned long>(atomic_long_read(&work->data)));
}

struct worker_pool *get_work_pool(struct work_struct *work)
{
	unsigned long data = static_cast<unsigned long>(atomic_long_read(&work->data));
	if (data & WORK_STRUCT_PWQ)
		return work_data_pwq(data)->pool;
	unsigned long pool_id = data >> WORK_OFFQ_POOL_SHIFT;
	if (pool_id == WORK_OFFQ_POOL_NONE)
		return nullptr;
	return static_cast<struct worker_pool *>(idr_find(&worker_pool_idr, pool_id));
}

int get_work_pool_id(struct work_struct *work)
{
	unsigned long data = static_cast<unsigned long>(atomic_long_read(&work->data));
	if (data & WORK_STRUCT_PWQ)
		return work_data_pwq(data)->pool->id;
	return static_cast<int>(data >> WORK_OFFQ_POOL_SHIFT);
}

/* ---------------------------------------------------------------- attributes and pools */

struct workqueue_attrs *alloc_workqueue_attrs(void)
{
	auto *attrs = static_cast<struct workqueue_attrs *>(kzalloc(sizeof(struct workqueue_attrs), GFP_KERNEL));
	if (!attrs)
		return nullptr;
	if (!alloc_cpumask_var(&attrs->cpumask, GFP_KERNEL)) {
		kfree(attrs);
		return nullptr;
	}
	cpumask_copy(attrs->cpumask, cpu_possible_mask);
	return attrs;
}

void free_workqueue_attrs(struct workqueue_attrs *attrs)
{
	if (!attrs)
		return;
	free_cpumask_var(attrs->cpumask);
	kfree(attrs);
}

void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from)
{
	to->nice = from->nice;
	cpumask_copy(to->cpumask, from->cpumask);
	to->no_numa = from->no_numa;
}

int init_worker_pool(struct worker_pool *pool)
	__no_lock_check("the pool is not yet visible: no other CPU can reach it")
{
	raw_spin_lock_init(&pool->lock);
	pool->cpu = -1;
	pool->node = NUMA_NO_NODE;
	pool->id = -1;
	pool->flags |= POOL_DISASSOCIATED;
	pool->watchdog_ts = jiffies;
	INIT_LIST_HEAD(&pool->worklist);
	INIT_LIST_HEAD(&pool->idle_list);
	for (struct hlist_head &h : pool->busy_hash)
		INIT_HLIST_HEAD(&h);
	timer_setup(&pool->idle_timer, idle_worker_timeout, TIMER_DEFER);
	INIT_WORK(&pool->idle_cull_work, idle_cull_fn);
	timer_setup(&pool->mayday_timer, pool_mayday_timeout, 0);
	INIT_LIST_HEAD(&pool->workers);
	INIT_LIST_HEAD(&pool->dying_workers);
	ida_init(&pool->worker_ida);
	INIT_HLIST_NODE(&pool->hash_node);
	pool->refcnt = 1;
	pool->attrs = alloc_workqueue_attrs();
	return pool->attrs ? 0 : -ENOMEM;
}

/* ---------------------------------------------------------------- pool_workqueues */

void init_pwq(struct pool_workqueue *pwq, struct workqueue_struct *wq, struct worker_pool *pool)
	__no_lock_check("the pwq is not yet linked: nothing queues on it")
{
	BUG_ON(reinterpret_cast<unsigned long>(pwq) & WORK_STRUCT_FLAG_MASK);
	memset(static_cast<void *>(pwq), 0, sizeof(*pwq));
	pwq->pool = pool;
	pwq->wq = wq;
	pwq->flush_color = -1;
	pwq->refcnt = 1;
	INIT_LIST_HEAD(&pwq->inactive_works);
	INIT_LIST_HEAD(&pwq->pwqs_node);
	INIT_LIST_HEAD(&pwq->mayday_node);
	INIT_WORK(&pwq->unbound_release_work, pwq_unbound_release_workfn);
}

void link_pwq(struct pool_workqueue *pwq)
{
	struct workqueue_struct *wq = pwq->wq;
	if (!list_empty(&pwq->pwqs_node))
		return;
	{
		raw_spin_lock_irqsave_guard g(&pwq->pool->lock);
		pwq->work_color = wq->work_color;
	}
	pwq_adjust_max_active(pwq);
	list_add_rcu(&pwq->pwqs_node, &wq->pwqs);
}

void get_pwq(struct pool_workqueue *pwq)
{
	WARN_ON_ONCE(pwq->refcnt <= 0);
	pwq->refcnt++;
}

void put_pwq(struct pool_workqueue *pwq)
{
	if (--pwq->refcnt)
		return;
	// A per-CPU pwq lives as long as its workqueue.
	if (WARN_ON_ONCE(!(pwq->wq->flags & WQ_UNBOUND)))
		return;
	// Releasing takes mutexes: it runs from the system workqueue.
	schedule_work(&pwq->unbound_release_work);
}

void put_pwq_unlocked(struct pool_workqueue *pwq)
{
	if (!pwq)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&pwq->pool->lock, flags);
	put_pwq(pwq);
	raw_spin_unlock_irqrestore(&pwq->pool->lock, flags);
}

} // extern "C"

/* ---------------------------------------------------------------- unbound pools */

static u32 wqattrs_hash(const struct workqueue_attrs *attrs)
{
	u32 hash = jhash(&attrs->nice, sizeof(attrs->nice), 0);
	hash = jhash(cpumask_bits(attrs->cpumask), BITS_TO_LONGS(nr_cpu_ids) * sizeof(long), hash);
	// Golden-ratio reduction to the bucket count.
	return (hash * 0x61C88647U) >> (32 - UNBOUND_POOL_HASH_ORDER);
}

static bool wqattrs_equal(const struct workqueue_attrs *a, const struct workqueue_attrs *b)
{
	return a->nice == b->nice && cpumask_equal(a->cpumask, b->cpumask);
}

static int worker_pool_assign_id(struct worker_pool *pool)
{
	int ret = idr_alloc(&worker_pool_idr, pool, 0, WORK_OFFQ_POOL_NONE, GFP_KERNEL);
	if (ret >= 0) {
		pool->id = ret;
		return 0;
	}
	return ret;
}

static void rcu_free_pool(struct callback_head *rcu)
{
	struct worker_pool *pool = container_of(rcu, struct worker_pool, rcu);
	ida_destroy(&pool->worker_ida);
	free_workqueue_attrs(pool->attrs);
	kfree(pool);
}

/* The node whose possible CPUs hold the whole mask, or no node. */
static int unbound_pool_node(const struct workqueue_attrs *attrs);

static struct worker_pool *get_unbound_pool(const struct workqueue_attrs *attrs) __must_hold(wq_pool_mutex)
{
	u32 hash = wqattrs_hash(attrs);
	struct worker_pool *pool;
	hlist_for_each_entry(pool, &unbound_pool_hash[hash], hash_node) {
		if (wqattrs_equal(pool->attrs, attrs)) {
			pool->refcnt++;
			return pool;
		}
	}

	int node = unbound_pool_node(attrs);
	pool = static_cast<struct worker_pool *>(kzalloc_node(sizeof(*pool), GFP_KERNEL, node));
	if (!pool || init_worker_pool(pool) < 0)
		goto fail;
	copy_workqueue_attrs(pool->attrs, attrs);
	pool->node = node;
	pool->attrs->no_numa = false;
	if (worker_pool_assign_id(pool) < 0)
		goto fail;
	if (wq_online && !create_worker(pool))
		goto fail;
	hlist_add_head(&pool->hash_node, &unbound_pool_hash[hash]);
	return pool;
fail:
	if (pool)
		put_unbound_pool(pool);
	return nullptr;
}

extern "C" {

struct pool_workqueue *alloc_unbound_pwq(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
	__must_hold(wq_pool_mutex)
{
	struct worker_pool *pool = get_unbound_pool(attrs);
	if (!pool)
		return nullptr;
	auto *pwq = static_cast<struct pool_workqueue *>(kmem_cache_alloc_node(pwq_cache, GFP_KERNEL, pool->node));
	if (!pwq) {
		put_unbound_pool(pool);
		return nullptr;
	}
	init_pwq(pwq, wq, pool);
	return pwq;
}

void put_unbound_pool(struct worker_pool *pool) __must_hold(wq_pool_mutex)
{
	if (--pool->refcnt)
		return;
	if (WARN_ON(!(pool->cpu < 0)) || WARN_ON(!list_empty(&pool->worklist)))
		return;
	if (pool->id >= 0)
		idr_remove(&worker_pool_idr, static_cast<unsigned long>(pool->id));
	hlist_del_init(&pool->hash_node);

	// Take the manager role for good, so that nobody creates workers.
	while (true) {
		// A hint to sleep on; the test that counts is made under the lock.
		wait_event(manager_wait, !(racy_read(pool->flags) & POOL_MANAGER_ACTIVE));
		mutex_lock(&wq_pool_attach_mutex);
		raw_spin_lock_irq(&pool->lock);
		if (!(pool->flags & POOL_MANAGER_ACTIVE)) {
			pool->flags |= POOL_MANAGER_ACTIVE;
			break;
		}
		raw_spin_unlock_irq(&pool->lock);
		mutex_unlock(&wq_pool_attach_mutex);
	}

	LIST_HEAD(cull_list);
	while (!list_empty(&pool->idle_list)) {
		struct worker *worker = list_first_entry(&pool->idle_list, struct worker, entry);
		raw_spin_assert_held(&worker->pool->lock); // an idle worker of this pool
		set_worker_dying(worker, &cull_list);
	}
	WARN_ON(pool->nr_workers || pool->nr_idle);
	raw_spin_unlock_irq(&pool->lock);
	wake_dying_workers(&cull_list);

	DECLARE_COMPLETION(detach_completion);
	bool wait = !list_empty(&pool->workers) || !list_empty(&pool->dying_workers);
	if (wait)
		pool->detach_completion = &detach_completion;
	mutex_unlock(&wq_pool_attach_mutex);
	if (wait)
		wait_for_completion(&detach_completion);

	del_timer_sync(&pool->idle_timer);
	cancel_work_sync(&pool->idle_cull_work);
	del_timer_sync(&pool->mayday_timer);
	call_rcu(&pool->rcu, rcu_free_pool);
}

/* ---------------------------------------------------------------- workers */

struct worker *alloc_worker(int node)
{
	auto *worker = static_cast<struct worker *>(kzalloc_node(sizeof(struct worker), GFP_KERNEL, node));
	if (worker) {
		INIT_LIST_HEAD(&worker->entry);
		INIT_LIST_HEAD(&worker->scheduled);
		INIT_LIST_HEAD(&worker->node);
		worker->flags = WORKER_PREP;
	}
	return worker;
}

void worker_attach_to_pool(struct worker *worker, struct worker_pool *pool)
{
	mutex_lock(&wq_pool_attach_mutex);
	// The worker does not run yet (or is a rescuer between items), so
	// its flags may be set here. POOL_DISASSOCIATED changes only with the
	// attach mutex held too, so it stands still here.
	if (racy_read(pool->flags) & POOL_DISASSOCIATED)
		worker->flags |= WORKER_UNBOUND;
	else
		kthread_set_per_cpu(worker->task, pool->cpu);
	// A rescuer serves any pool: it must run its items on this pool's CPUs.
	if (worker->rescue_wq)
		set_cpus_allowed_ptr(worker->task, pool->attrs->cpumask);
	list_add_tail(&worker->node, &pool->workers);
	worker->pool = pool;
	mutex_unlock(&wq_pool_attach_mutex);
}

void worker_detach_from_pool(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;
	struct completion *detach_completion = nullptr;

	mutex_lock(&wq_pool_attach_mutex);
	kthread_set_per_cpu(worker->task, -1);
	list_del(&worker->node);
	worker->pool = nullptr;
	if (list_empty(&pool->workers) && list_empty(&pool->dying_workers))
		detach_completion = pool->detach_completion;
	mutex_unlock(&wq_pool_attach_mutex);

	worker->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
	if (detach_completion)
		complete(detach_completion);
}

struct worker *create_worker(struct worker_pool *pool)
{
	char id_buf[16];
	int id = ida_alloc_range(&pool->worker_ida, 0, 0x7fffffff, GFP_KERNEL);
	if (id < 0)
		return nullptr;
	struct worker *worker = alloc_worker(pool->node);
	if (!worker)
		goto fail;
	worker->id = id;

	if (pool->cpu >= 0)
		snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
	else
		snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);

	worker->task = kthread_create_on_node(worker_thread, worker, pool->node, "kworker/%s", id_buf);
	if (IS_ERR(worker->task))
		goto fail;
	set_user_nice(worker->task, pool->attrs->nice);
	kthread_bind_mask(worker->task, pool->attrs->cpumask);

	worker_attach_to_pool(worker, pool);

	raw_spin_lock_irq(&worker->pool->lock);
	worker->pool->nr_workers++;
	worker_enter_idle(worker);
	wake_up_process(worker->task);
	raw_spin_unlock_irq(&worker->pool->lock);
	return worker;

fail:
	ida_free(&pool->worker_ida, static_cast<unsigned int>(id));
	kfree(worker);
	return nullptr;
}

bool too_many_workers(struct worker_pool *pool)
{
	// The manager counts as idle: it is about to become one.
	int nr_idle = pool->nr_idle + ((pool->flags & POOL_MANAGER_ACTIVE) ? 1 : 0);
	int nr_busy = pool->nr_workers - nr_idle;
	return nr_idle > 2 && (nr_idle - 2) * MAX_IDLE_WORKERS_RATIO >= nr_busy;
}

void worker_enter_idle(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;
	raw_spin_assert_held(&pool->lock); // the worker's pool, by its short name
	if (WARN_ON_ONCE(worker->flags & WORKER_IDLE) ||
	    WARN_ON_ONCE(!list_empty(&worker->entry) && (worker->hentry.next || worker->hentry.pprev)))
		return;
	worker->flags |= WORKER_IDLE;
	pool->nr_idle++;
	worker->last_active = jiffies;
	list_add(&worker->entry, &pool->idle_list);

	if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
		mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);

	WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->nr_workers == pool->nr_idle &&
		     atomic_read(&pool->nr_running));
}

void worker_leave_idle(struct worker *worker)
{
	if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLE)))
		return;
	worker->flags &= ~WORKER_IDLE;
	worker->pool->nr_idle--;
	list_del_init(&worker->entry);
}

void set_worker_dying(struct worker *worker, struct list_head *list)
{
	if (WARN_ON(worker->current_work) || WARN_ON(!list_empty(&worker->scheduled)) ||
	    WARN_ON(!(worker->flags & WORKER_IDLE)))
		return;
	worker->pool->nr_workers--;
	worker->pool->nr_idle--;
	worker->flags |= WORKER_DIE;
	list_move(&worker->entry, list);
	list_move(&worker->node, &worker->pool->dying_workers);
}

void unbind_worker(struct worker *worker)
{
	kthread_set_per_cpu(worker->task, -1);
	WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, cpu_possible_mask) < 0);
}

void wake_dying_workers(struct list_head *cull_list)
{
	struct worker *worker, *tmp;
	list_for_each_entry_safe(worker, tmp, cull_list, entry) {
		list_del_init(&worker->entry);
		unbind_worker(worker);
		wake_up_process(worker->task);
	}
}

/* ---------------------------------------------------------------- idle culling */

void idle_worker_timeout(struct timer_list *t)
{
	struct worker_pool *pool = from_timer(pool, t, idle_timer);
	bool do_cull = false;

	if (work_pending(&pool->idle_cull_work))
		return;

	raw_spin_lock_irq(&pool->lock);
	if (too_many_workers(pool)) {
		struct worker *worker = list_last_entry(&pool->idle_list, struct worker, entry);
		unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;
		do_cull = !time_before(jiffies, expires);
		if (!do_cull)
			mod_timer(&pool->idle_timer, expires);
	}
	raw_spin_unlock_irq(&pool->lock);

	if (do_cull)
		queue_work(system_unbound_wq, &pool->idle_cull_work);
}

void idle_cull_fn(struct work_struct *work)
{
	struct worker_pool *pool = container_of(work, struct worker_pool, idle_cull_work);
	LIST_HEAD(cull_list);

	// Holding the attach mutex keeps a worker that already runs from
	// detaching before it is woken.
	mutex_lock(&wq_pool_attach_mutex);
	raw_spin_lock_irq(&pool->lock);
	while (too_many_workers(pool)) {
		struct worker *worker = list_last_entry(&pool->idle_list, struct worker, entry);
		unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;
		if (time_before(jiffies, expires)) {
			mod_timer(&pool->idle_timer, expires);
			break;
		}
		raw_spin_assert_held(&worker->pool->lock); // an idle worker of this pool
		set_worker_dying(worker, &cull_list);
	}
	raw_spin_unlock_irq(&pool->lock);
	wake_dying_workers(&cull_list);
	mutex_unlock(&wq_pool_attach_mutex);
}

/* ---------------------------------------------------------------- the manager and maydays */

/* For an item on the worklist of a pool whose lock, and wq_mayday_lock, the caller holds. */
static void send_mayday(struct work_struct *work) __must_hold(wq_mayday_lock)
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	struct workqueue_struct *wq = pwq->wq;
	raw_spin_assert_held(&pwq->pool->lock); // the item's pwq feeds the locked pool

	if (!wq->rescuer)
		return;
	if (list_empty(&pwq->mayday_node)) {
		// The rescuer drops this reference when it has served the pwq.
		get_pwq(pwq);
		list_add_tail(&pwq->mayday_node, &wq->maydays);
		wake_up_process(wq->rescuer->task);
	}
}

void pool_mayday_timeout(struct timer_list *t)
{
	struct worker_pool *pool = from_timer(pool, t, mayday_timer);

	raw_spin_lock_irq(&pool->lock);
	raw_spin_lock(&wq_mayday_lock);
	if (pool_lacks_worker(pool)) {
		struct work_struct *work;
		list_for_each_entry(work, &pool->worklist, entry)
			send_mayday(work);
	}
	raw_spin_unlock(&wq_mayday_lock);
	raw_spin_unlock_irq(&pool->lock);

	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

} // extern "C"

/*
 * Whether the pool still lacks a worker, asked while the manager creates
 * one without the lock: a stale answer costs one more worker or one more
 * round, and the answer that counts is taken again under the lock.
 */
static bool pool_still_lacks_worker(struct worker_pool *pool)
{
	return !list_empty(&pool->worklist) && !atomic_read(&pool->nr_running) && !racy_read(pool->nr_idle);
}

/* Drops the pool's lock while creating, and takes it again. */
static void maybe_create_worker(struct worker_pool *pool) __must_hold(pool->lock)
{
restart:
	raw_spin_unlock_irq(&pool->lock);
	// Ask the rescuers if creating takes too long.
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
	while (true) {
		if (create_worker(pool) || !pool_still_lacks_worker(pool))
			break;
		schedule_timeout_interruptible(CREATE_COOLDOWN);
		if (!pool_still_lacks_worker(pool))
			break;
	}
	del_timer_sync(&pool->mayday_timer);
	raw_spin_lock_irq(&pool->lock);
	// The new worker may already be busy elsewhere; check again.
	if (pool_lacks_worker(pool))
		goto restart;
}

extern "C" bool manage_workers(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;
	raw_spin_assert_held(&pool->lock); // the worker's pool, by its short name
	if (pool->flags & POOL_MANAGER_ACTIVE)
		return false;
	pool->flags |= POOL_MANAGER_ACTIVE;
	pool->manager = worker;
	maybe_create_worker(pool);
	pool->manager = nullptr;
	pool->flags &= ~POOL_MANAGER_ACTIVE;
	wake_up(&manager_wait);
	return true;
}

/* ---------------------------------------------------------------- releasing unbound pwqs */

extern "C" void rcu_free_wq(struct callback_head *rcu)
{
	struct workqueue_struct *wq = container_of(rcu, struct workqueue_struct, rcu);
	if (wq->flags & WQ_UNBOUND) {
		free_workqueue_attrs(wq->unbound_attrs);
	} else if (wq->cpu_pwqs) {
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			if (wq->cpu_pwqs[cpu])
				kmem_cache_free(pwq_cache, wq->cpu_pwqs[cpu]);
		kfree(wq->cpu_pwqs);
	}
	kfree(wq);
}

static void rcu_free_pwq(struct callback_head *rcu)
{
	kmem_cache_free(pwq_cache, container_of(rcu, struct pool_workqueue, rcu));
}

extern "C" void pwq_unbound_release_workfn(struct work_struct *work)
{
	struct pool_workqueue *pwq = container_of(work, struct pool_workqueue, unbound_release_work);
	struct workqueue_struct *wq = pwq->wq;
	struct worker_pool *pool = pwq->pool;
	bool is_last = false;

	// A pwq that never got linked only gives back its pool.
	if (!list_empty(&pwq->pwqs_node)) {
		if (WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND)))
			return;
		mutex_lock(&wq->mutex);
		list_del_rcu(&pwq->pwqs_node);
		is_last = list_empty(&wq->pwqs);
		mutex_unlock(&wq->mutex);
	}

	mutex_lock(&wq_pool_mutex);
	put_unbound_pool(pool);
	mutex_unlock(&wq_pool_mutex);

	call_rcu(&pwq->rcu, rcu_free_pwq);
	if (is_last)
		call_rcu(&wq->rcu, rcu_free_wq);
}

/* ---------------------------------------------------------------- NUMA placement */

static struct cpumask **wq_numa_possible_cpumask;

static int unbound_pool_node(const struct workqueue_attrs *attrs)
{
	if (!wq_numa_enabled)
		return NUMA_NO_NODE;
	int node;
	for_each_node(node) {
		if (cpumask_subset(attrs->cpumask, wq_numa_possible_cpumask[node]))
			return node;
	}
	return NUMA_NO_NODE;
}

/* The per-node possible-CPU masks; NUMA placement stays off on one node or without a CPU's node. */
extern "C" void __init wq_numa_init(bool disable_numa)
{
	if (num_node_state(N_POSSIBLE) <= 1)
		return;
	if (disable_numa) {
		pr_info("NUMA affinity support disabled\n");
		return;
	}
	auto **tbl = static_cast<struct cpumask **>(kcalloc(nr_node_ids, sizeof(struct cpumask *), GFP_KERNEL));
	BUG_ON(!tbl);
	int node;
	for_each_node(node)
		BUG_ON(!zalloc_cpumask_var_node(&tbl[node], GFP_KERNEL, node_online(node) ? node : NUMA_NO_NODE));

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		node = cpu_to_node(static_cast<int>(cpu));
		if (WARN_ON(node == NUMA_NO_NODE)) {
			pr_warn("NUMA node mapping not available for cpu%d, disabling NUMA support\n", cpu);
			// Only happens once at boot; the table is not needed.
			for_each_node(node)
				free_cpumask_var(tbl[node]);
			kfree(tbl);
			return;
		}
		cpumask_set_cpu(cpu, tbl[node]);
	}
	wq_numa_possible_cpumask = tbl;
	wq_numa_enabled = true;
}

extern "C" const struct cpumask *wq_node_possible_cpumask(int node)
{
	return wq_numa_possible_cpumask[node];
}
