/*
 * Workqueues: creating them with their pool_workqueues, the attributes of
 * unbound workqueues, the standard workqueues and the boot set-up of the
 * pools, and what workers tell others about themselves.
 */
#define pr_fmt(fmt) "workqueue: " fmt

#include "workqueue_internal.h"

#include <tovek/cpu.h>
#include <tovek/bug.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/kthread.h>
#include <tovek/panic.h>
#include <tovek/printk.h>
#include <tovek/rculist.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/sched/isolation.h>
#include <tovek/slab.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/topology.h>
#include <stdarg.h>

extern "C" {
struct workqueue_struct *system_wq;
struct workqueue_struct *system_highpri_wq;
struct workqueue_struct *system_long_wq;
struct workqueue_struct *system_unbound_wq;
struct workqueue_struct *system_freezable_wq;
struct workqueue_struct *system_power_efficient_wq;
struct workqueue_struct *system_freezable_power_efficient_wq;

struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
bool wq_power_efficient;
}

static bool wq_disable_numa;

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "workqueue."
#include <tovek/moduleparam.h>
module_param_named(power_efficient, wq_power_efficient, bool, 0444);
module_param_named(disable_numa, wq_disable_numa, bool, 0444);

/* ---------------------------------------------------------------- unbound attributes */

struct apply_wqattrs_ctx {
	struct workqueue_struct *wq;
	struct workqueue_attrs *attrs;	// what the workqueue will report
	struct list_head list;
	struct pool_workqueue *dfl_pwq;
	struct pool_workqueue *pwq_tbl[];	// one per node ID
};

/*
 * The CPUs a node's pwq serves: false when the default pwq will do
 * (NUMA placement off, or the node holds none of the mask).
 */
static bool wq_calc_node_cpumask(const struct workqueue_attrs *attrs, int node, int cpu_going_down,
				 struct cpumask *cpumask)
{
	if (!wq_numa_enabled || attrs->no_numa)
		goto use_dfl;
	cpumask_and(cpumask, cpumask_of_node(node), attrs->cpumask);
	if (cpu_going_down >= 0)
		cpumask_clear_cpu(static_cast<unsigned int>(cpu_going_down), cpumask);
	if (cpumask_empty(cpumask))
		goto use_dfl;
	cpumask_and(cpumask, attrs->cpumask, wq_node_possible_cpumask(node));
	if (cpumask_empty(cpumask)) {
		static bool printed;
		if (!printed) {
			pr_warn("WARNING: workqueue cpumask: online intersect > possible intersect\n");
			printed = true;
		}
		return false;
	}
	return !cpumask_equal(cpumask, attrs->cpumask);
use_dfl:
	cpumask_copy(cpumask, attrs->cpumask);
	return false;
}

static void apply_wqattrs_cleanup(struct apply_wqattrs_ctx *ctx)
{
	if (!ctx)
		return;
	int node;
	for_each_node(node)
		put_pwq_unlocked(ctx->pwq_tbl[node]);
	put_pwq_unlocked(ctx->dfl_pwq);
	free_workqueue_attrs(ctx->attrs);
	kfree(ctx);
}

static struct apply_wqattrs_ctx *apply_wqattrs_prepare(struct workqueue_struct *wq,
							const struct workqueue_attrs *attrs,
							const struct cpumask *unbound_cpumask)
	__must_hold(wq_pool_mutex)
{
	struct workqueue_attrs *new_attrs = nullptr, *tmp_attrs = nullptr;
	int node;
	auto *ctx = static_cast<struct apply_wqattrs_ctx *>(
		kzalloc(sizeof(struct apply_wqattrs_ctx) + nr_node_ids * sizeof(struct pool_workqueue *), GFP_KERNEL));
	if (!ctx)
		return nullptr;
	new_attrs = alloc_workqueue_attrs();
	tmp_attrs = alloc_workqueue_attrs();
	if (!new_attrs || !tmp_attrs)
		goto out_free;

	copy_workqueue_attrs(new_attrs, attrs);
	cpumask_and(new_attrs->cpumask, new_attrs->cpumask, unbound_cpumask);
	if (unlikely(cpumask_empty(new_attrs->cpumask)))
		cpumask_copy(new_attrs->cpumask, unbound_cpumask);
	copy_workqueue_attrs(tmp_attrs, new_attrs);

	// Always made: the fallback of nodes whose CPUs all go down.
	ctx->dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
	if (!ctx->dfl_pwq)
		goto out_free;

	for_each_node(node) {
		if (wq_calc_node_cpumask(new_attrs, node, -1, tmp_attrs->cpumask)) {
			ctx->pwq_tbl[node] = alloc_unbound_pwq(wq, tmp_attrs);
			if (!ctx->pwq_tbl[node])
				goto out_free;
		} else {
			{
				// Early boot runs this with interrupts off: keep them so.
				raw_spin_lock_irqsave_guard g(&ctx->dfl_pwq->pool->lock);
				ctx->dfl_pwq->refcnt++;
			}
			ctx->pwq_tbl[node] = ctx->dfl_pwq;
		}
	}

	// What the workqueue reports is what was asked, within the possible CPUs.
	copy_workqueue_attrs(new_attrs, attrs);
	cpumask_and(new_attrs->cpumask, new_attrs->cpumask, cpu_possible_mask);
	ctx->attrs = new_attrs;
	ctx->wq = wq;
	free_workqueue_attrs(tmp_attrs);
	return ctx;

out_free:
	free_workqueue_attrs(tmp_attrs);
	free_workqueue_attrs(new_attrs);
	apply_wqattrs_cleanup(ctx);
	return nullptr;
}

static struct pool_workqueue *numa_pwq_tbl_install(struct workqueue_struct *wq, int node,
						    struct pool_workqueue *pwq)
{
	link_pwq(pwq);
	struct pool_workqueue *old = wq->numa_pwq_tbl[node];
	rcu_assign_pointer(wq->numa_pwq_tbl[node], pwq);
	return old;
}

static void apply_wqattrs_commit(struct apply_wqattrs_ctx *ctx)
{
	struct workqueue_struct *wq = ctx->wq;
	int node;
	mutex_lock(&wq->mutex);
	copy_workqueue_attrs(wq->unbound_attrs, ctx->attrs);
	for_each_node(node)
		ctx->pwq_tbl[node] = numa_pwq_tbl_install(wq, node, ctx->pwq_tbl[node]);
	link_pwq(ctx->dfl_pwq);
	struct pool_workqueue *old = wq->dfl_pwq;
	rcu_assign_pointer(wq->dfl_pwq, ctx->dfl_pwq);
	ctx->dfl_pwq = old;
	mutex_unlock(&wq->mutex);
}

extern "C" {

int apply_workqueue_attrs_locked(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
	__must_hold(wq_pool_mutex)
{
	if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
		return -EINVAL;
	if (!list_empty(&wq->pwqs)) {
		if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
			return -EINVAL;
		// Several pwqs would break the ordering.
		wq->flags &= ~__WQ_ORDERED;
	}
	struct apply_wqattrs_ctx *ctx = apply_wqattrs_prepare(wq, attrs, wq_unbound_cpumask);
	if (!ctx)
		return -ENOMEM;
	apply_wqattrs_commit(ctx);
	apply_wqattrs_cleanup(ctx);
	return 0;
}

int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
	// The masks the new pool workqueues are made for stay still.
	cpus_read_lock();
	mutex_lock(&wq_pool_mutex);
	int ret = apply_workqueue_attrs_locked(wq, attrs);
	mutex_unlock(&wq_pool_mutex);
	cpus_read_unlock();
	return ret;
}

} // extern "C"

/* Gives a node the pwq its CPUs need after cpu came or goes. */
extern "C" void wq_update_unbound_numa(struct workqueue_struct *wq, int cpu, bool online)
	__must_hold(wq_pool_mutex)
{
	if (!wq_numa_enabled || !(wq->flags & WQ_UNBOUND) || wq->unbound_attrs->no_numa)
		return;
	static struct workqueue_attrs *target __guarded_by(wq_pool_mutex);
	if (!target && !(target = alloc_workqueue_attrs()))
		return;

	int node = cpu_to_node(cpu);
	int cpu_off = online ? -1 : cpu;
	copy_workqueue_attrs(target, wq->unbound_attrs);
	struct pool_workqueue *pwq = unbound_pwq_by_node(wq, node), *new_pwq = nullptr;

	if (wq_calc_node_cpumask(wq->dfl_pwq->pool->attrs, node, cpu_off, target->cpumask)) {
		if (cpumask_equal(target->cpumask, pwq->pool->attrs->cpumask))
			return;
		new_pwq = alloc_unbound_pwq(wq, target);
		if (!new_pwq)
			pr_warn("allocation failed while updating NUMA affinity of \"%s\"\n", wq->name);
	}
	if (!new_pwq) {
		raw_spin_lock_irq(&wq->dfl_pwq->pool->lock);
		get_pwq(wq->dfl_pwq);
		raw_spin_unlock_irq(&wq->dfl_pwq->pool->lock);
		new_pwq = wq->dfl_pwq;
	}
	mutex_lock(&wq->mutex);
	struct pool_workqueue *old = numa_pwq_tbl_install(wq, node, new_pwq);
	mutex_unlock(&wq->mutex);
	put_pwq_unlocked(old);
}

/* ---------------------------------------------------------------- creating workqueues */

static int wq_unbound_max_active(void)
{
	int per_cpu = WQ_MAX_UNBOUND_PER_CPU * static_cast<int>(cpumask_weight(cpu_possible_mask));
	return per_cpu > WQ_MAX_ACTIVE ? per_cpu : WQ_MAX_ACTIVE;
}

static int alloc_and_link_pwqs(struct workqueue_struct *wq)
{
	bool highpri = wq->flags & WQ_HIGHPRI;
	if (!(wq->flags & WQ_UNBOUND)) {
		wq->cpu_pwqs = static_cast<struct pool_workqueue **>(
			kcalloc(nr_cpu_ids, sizeof(struct pool_workqueue *), GFP_KERNEL));
		if (!wq->cpu_pwqs)
			return -ENOMEM;
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			auto *pwq = static_cast<struct pool_workqueue *>(
				kmem_cache_alloc_node(pwq_cache, GFP_KERNEL, cpu_to_node(static_cast<int>(cpu))));
			if (!pwq)
				goto fail;
			init_pwq(pwq, wq, &per_cpu(cpu_worker_pools, cpu)[highpri]);
			wq->cpu_pwqs[cpu] = pwq;
			mutex_lock(&wq->mutex);
			link_pwq(pwq);
			mutex_unlock(&wq->mutex);
		}
		return 0;
fail:
		for_each_possible_cpu(cpu)
			if (wq->cpu_pwqs[cpu])
				kmem_cache_free(pwq_cache, wq->cpu_pwqs[cpu]);
		kfree(wq->cpu_pwqs);
		wq->cpu_pwqs = nullptr;
		return -ENOMEM;
	}

	mutex_lock(&wq_pool_mutex);
	int ret;
	if (wq->flags & __WQ_ORDERED) {
		ret = apply_workqueue_attrs_locked(wq, ordered_wq_attrs[highpri]);
		// One pwq for every node, or items could pass each other.
		WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
		     "ordering guarantee broken for workqueue %s\n", wq->name);
	} else {
		ret = apply_workqueue_attrs_locked(wq, unbound_std_wq_attrs[highpri]);
	}
	mutex_unlock(&wq_pool_mutex);
	return ret;
}

static void free_new_workqueue(struct workqueue_struct *wq)
{
	free_workqueue_attrs(wq->unbound_attrs);
	kfree(wq);
}

extern "C" {

int init_rescuer(struct workqueue_struct *wq)
{
	if (!(wq->flags & WQ_MEM_RECLAIM))
		return 0;
	struct worker *rescuer = alloc_worker(NUMA_NO_NODE);
	if (!rescuer) {
		pr_err("Failed to allocate a rescuer for wq \"%s\"\n", wq->name);
		return -ENOMEM;
	}
	rescuer->rescue_wq = wq;
	rescuer->task = kthread_create(rescuer_thread, rescuer, "%s", wq->name);
	if (IS_ERR(rescuer->task)) {
		int ret = static_cast<int>(PTR_ERR(rescuer->task));
		pr_err("Failed to create a rescuer kthread for wq \"%s\": %pe", wq->name, rescuer->task);
		kfree(rescuer);
		return ret;
	}
	wq->rescuer = rescuer;
	set_user_nice(rescuer->task, RESCUER_NICE_LEVEL);
	kthread_bind_mask(rescuer->task, cpu_possible_mask);
	wake_up_process(rescuer->task);
	return 0;
}

static struct workqueue_struct *valloc_workqueue(const char *fmt, unsigned int flags, int max_active, va_list args)
{
	// An unbound workqueue with one active item is ordered.
	if ((flags & WQ_UNBOUND) && max_active == 1)
		flags |= __WQ_ORDERED;
	if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
		flags |= WQ_UNBOUND;

	size_t tbl_size = (flags & WQ_UNBOUND) ? nr_node_ids * sizeof(struct pool_workqueue *) : 0;
	auto *wq = static_cast<struct workqueue_struct *>(kzalloc(sizeof(struct workqueue_struct) + tbl_size, GFP_KERNEL));
	if (!wq)
		return nullptr;
	if (flags & WQ_UNBOUND) {
		wq->unbound_attrs = alloc_workqueue_attrs();
		if (!wq->unbound_attrs)
			goto err_free_wq;
	}

	vsnprintf(wq->name, sizeof(wq->name), fmt, args);
	max_active = max_active ?: WQ_DFL_ACTIVE;
	max_active = wq_clamp_max_active(max_active, flags, wq->name);

	wq->flags = flags;
	wq->saved_max_active = max_active;
	mutex_init(&wq->mutex);
	atomic_set(&wq->nr_pwqs_to_flush, 0);
	INIT_LIST_HEAD(&wq->pwqs);
	INIT_LIST_HEAD(&wq->flusher_queue);
	INIT_LIST_HEAD(&wq->flusher_overflow);
	INIT_LIST_HEAD(&wq->maydays);
	INIT_LIST_HEAD(&wq->list);

	if (alloc_and_link_pwqs(wq) < 0)
		goto err_free_wq;

	if (wq_online && init_rescuer(wq) < 0)
		goto err_destroy;

	// PENDING(sysfs): exporting WQ_SYSFS workqueues on the workqueue bus
	// (driver core, sysfs); they are created without the files.

	{
		// A workqueue made while the system freezes starts frozen.
		mutex_lock(&wq_pool_mutex);
		mutex_lock(&wq->mutex);
		struct pool_workqueue *pwq;
		for_each_pwq(pwq, wq)
			pwq_adjust_max_active(pwq);
		mutex_unlock(&wq->mutex);
		list_add_tail_rcu(&wq->list, &workqueues);
		mutex_unlock(&wq_pool_mutex);
	}
	return wq;

err_free_wq:
	free_new_workqueue(wq);
	return nullptr;
err_destroy:
	destroy_workqueue(wq);
	return nullptr;
}

struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
	va_list args;
	va_start(args, max_active);
	struct workqueue_struct *wq = valloc_workqueue(fmt, flags, max_active, args);
	va_end(args);
	return wq;
}

struct workqueue_struct *__alloc_workqueue_key(const char *fmt, unsigned int flags, int max_active, void *key,
					       const char *lock_name, ...)
{
	(void)key;
	va_list args;
	va_start(args, lock_name);
	struct workqueue_struct *wq = valloc_workqueue(fmt, flags, max_active, args);
	va_end(args);
	return wq;
}

static bool pwq_busy(struct pool_workqueue *pwq) __must_hold(pwq->pool->lock)
{
	for (int color : pwq->nr_in_flight)
		if (color)
			return true;
	if (pwq != pwq->wq->dfl_pwq && pwq->refcnt > 1)
		return true;
	return pwq->nr_active || !list_empty(&pwq->inactive_works);
}

void destroy_workqueue(struct workqueue_struct *wq)
{
	// PENDING(sysfs): unregistering the sysfs device (driver core, sysfs).
	drain_workqueue(wq);
	if (wq->rescuer) {
		raw_spin_lock_irq(&wq_mayday_lock);
		struct worker *rescuer = wq->rescuer;
		wq->rescuer = nullptr;
		raw_spin_unlock_irq(&wq_mayday_lock);
		kthread_stop(rescuer->task);
		kfree(rescuer);
	}

	mutex_lock(&wq_pool_mutex);
	mutex_lock(&wq->mutex);
	struct pool_workqueue *pwq;
	for_each_pwq(pwq, wq) {
		raw_spin_lock_irq(&pwq->pool->lock);
		bool busy = pwq_busy(pwq);
		raw_spin_unlock_irq(&pwq->pool->lock);
		if (busy) {
			WARN(true, "destroy_workqueue: %s is busy", wq->name);
			pr_warn("%s: %s has the following busy pwq\n", "destroy_workqueue", wq->name);
			// The busy-state dump (show_pwq, show_one_workqueue) is not built.
			mutex_unlock(&wq->mutex);
			mutex_unlock(&wq_pool_mutex);
			return;
		}
	}
	mutex_unlock(&wq->mutex);
	list_del_rcu(&wq->list);
	mutex_unlock(&wq_pool_mutex);

	if (!(wq->flags & WQ_UNBOUND)) {
		call_rcu(&wq->rcu, rcu_free_wq);
		return;
	}
	// The last pwq to go frees the workqueue: touch nothing after it.
	int node;
	for_each_node(node) {
		pwq = rcu_access_pointer(wq->numa_pwq_tbl[node]);
		RCU_INIT_POINTER(wq->numa_pwq_tbl[node], nullptr);
		put_pwq_unlocked(pwq);
	}
	pwq = wq->dfl_pwq;
	wq->dfl_pwq = nullptr;
	put_pwq_unlocked(pwq);
}

/* ---------------------------------------------------------------- what workers tell */

struct work_struct *current_work(void)
{
	struct worker *worker = current_wq_worker();
	return worker ? worker->current_work : nullptr;
}

bool current_is_workqueue_rescuer(void)
{
	struct worker *worker = current_wq_worker();
	return worker && worker->rescue_wq;
}

void set_worker_desc(const char *fmt, ...)
{
	struct worker *worker = current_wq_worker();
	if (!worker)
		return;
	va_list args;
	va_start(args, fmt);
	vsnprintf(worker->desc, sizeof(worker->desc), fmt, args);
	va_end(args);
}

work_func_t wq_worker_last_func(struct task_struct *task)
{
	return static_cast<struct worker *>(kthread_data(task))->last_func;
}

bool workqueue_congested(int cpu, struct workqueue_struct *wq)
{
	unsigned long flags = arch_local_irq_save();
	if (cpu == WORK_CPU_UNBOUND)
		cpu = static_cast<int>(raw_smp_processor_id());
	struct pool_workqueue *pwq;
	if (!(wq->flags & WQ_UNBOUND)) {
		pwq = wq->cpu_pwqs[cpu];
	} else {
		int node = cpu_to_node(cpu);
		pwq = node == NUMA_NO_NODE ? wq->dfl_pwq : wq->numa_pwq_tbl[node];
	}
	bool ret = !list_empty(&pwq->inactive_works);
	arch_local_irq_restore(flags);
	return ret;
}

void wq_worker_comm(char *buf, size_t size, struct task_struct *task)
{
	size_t off = static_cast<size_t>(strscpy(buf, task->comm, size));
	if (static_cast<ssize_t>(off) < 0)
		return;
	mutex_lock(&wq_pool_attach_mutex);
	if (task->flags & PF_WQ_WORKER) {
		auto *worker = static_cast<struct worker *>(kthread_data(task));
		struct worker_pool *pool = worker->pool;
		if (pool) {
			raw_spin_lock_irq(&pool->lock);
			// '+' while it runs an item, '-' once idle.
			if (worker->desc[0] != '\0')
				snprintf(buf + off, size - off, "%c%s", worker->current_work ? '+' : '-', worker->desc);
			raw_spin_unlock_irq(&pool->lock);
		}
	}
	mutex_unlock(&wq_pool_attach_mutex);
}

/* ---------------------------------------------------------------- boot */

void __init workqueue_init_early(void)
{
	int std_nice[NR_STD_WORKER_POOLS] = { 0, HIGHPRI_NICE_LEVEL };

	BUG_ON(!alloc_cpumask_var(&wq_unbound_cpumask, GFP_KERNEL));
	cpumask_copy(wq_unbound_cpumask, housekeeping_cpumask(HK_FLAG_WQ | HK_FLAG_DOMAIN));

	pwq_cache = kmem_cache_create("pool_workqueue", sizeof(struct pool_workqueue), alignof(struct pool_workqueue),
				      SLAB_PANIC_ON_ERROR, nullptr);
	BUG_ON(!pwq_cache);

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct worker_pool *pool;
		int i = 0;
		for_each_cpu_worker_pool(pool, cpu) {
			BUG_ON(init_worker_pool(pool));
			pool->cpu = static_cast<int>(cpu);
			cpumask_copy(pool->attrs->cpumask, cpumask_of(cpu));
			pool->attrs->nice = std_nice[i++];
			pool->node = cpu_to_node(static_cast<int>(cpu));
			mutex_lock(&wq_pool_mutex);
			int id = idr_alloc(&worker_pool_idr, pool, 0, WORK_OFFQ_POOL_NONE, GFP_KERNEL);
			BUG_ON(id < 0);
			pool->id = id;
			mutex_unlock(&wq_pool_mutex);
		}
	}

	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		struct workqueue_attrs *attrs;
		BUG_ON(!(attrs = alloc_workqueue_attrs()));
		attrs->nice = std_nice[i];
		unbound_std_wq_attrs[i] = attrs;
		// One pwq for every node keeps an ordered workqueue ordered.
		BUG_ON(!(attrs = alloc_workqueue_attrs()));
		attrs->nice = std_nice[i];
		attrs->no_numa = true;
		ordered_wq_attrs[i] = attrs;
	}

	system_wq = alloc_workqueue("events", 0, 0);
	system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
	system_long_wq = alloc_workqueue("events_long", 0, 0);
	system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, wq_unbound_max_active());
	system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
	system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
	system_freezable_power_efficient_wq =
		alloc_workqueue("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
	BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq || !system_freezable_wq ||
	       !system_power_efficient_wq || !system_freezable_power_efficient_wq);
}

void __init workqueue_init(void)
{
	wq_numa_init(wq_disable_numa);

	mutex_lock(&wq_pool_mutex);
	unsigned int cpu;
	struct worker_pool *pool;
	for_each_possible_cpu(cpu)
		for_each_cpu_worker_pool(pool, cpu)
			pool->node = cpu_to_node(static_cast<int>(cpu));
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		wq_update_unbound_numa(wq, static_cast<int>(smp_processor_id()), true);
		WARN(init_rescuer(wq), "workqueue: failed to create early rescuer for %s", wq->name);
	}
	mutex_unlock(&wq_pool_mutex);

	for_each_online_cpu(cpu) {
		for_each_cpu_worker_pool(pool, cpu) {
			{
				raw_spin_lock_irqsave_guard g(&pool->lock);
				pool->flags &= ~POOL_DISASSOCIATED;
			}
			BUG_ON(!create_worker(pool));
		}
	}
	mutex_lock(&wq_pool_mutex);
	for (struct hlist_head &bucket : unbound_pool_hash)
		hlist_for_each_entry(pool, &bucket, hash_node)
			BUG_ON(!create_worker(pool));
	mutex_unlock(&wq_pool_mutex);

	wq_online = true;
}

/* A CPU about to come up gets a first worker in each of its pools. */
int workqueue_prepare_cpu(unsigned int cpu)
{
	struct worker_pool *pool;
	for_each_cpu_worker_pool(pool, cpu) {
		// Culling never takes a pool's last idle workers, so a pool seen
		// with workers keeps them.
		if (racy_read(pool->nr_workers))
			continue;
		if (!create_worker(pool))
			return -ENOMEM;
	}
	return 0;
}

/*
 * The CPU's pools are its own again: their workers, made while the CPU was
 * not up and so running elsewhere, move onto it. Each trades "unbound" for
 * "rebound", both of which keep it out of the running count, and drops the
 * latter itself before its next item.
 * PENDING(numa): the unbound pools' per-node masks; with one node the
 * default pool covers every CPU already.
 */
int workqueue_online_cpu(unsigned int cpu)
{
	struct worker_pool *pool;
	mutex_lock(&wq_pool_mutex);
	for_each_cpu_worker_pool(pool, cpu) {
		struct worker *worker;
		mutex_lock(&wq_pool_attach_mutex);
		list_for_each_entry(worker, &pool->workers, node)
			WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, pool->attrs->cpumask) < 0);
		raw_spin_lock_irq(&pool->lock);
		pool->flags &= ~POOL_DISASSOCIATED;
		list_for_each_entry(worker, &pool->workers, node) {
			unsigned int flags = worker->flags;
			if (flags & WORKER_UNBOUND)
				WRITE_ONCE(worker->flags, (flags & ~WORKER_UNBOUND) | WORKER_REBOUND);
		}
		raw_spin_unlock_irq(&pool->lock);
		mutex_unlock(&wq_pool_attach_mutex);
	}
	mutex_unlock(&wq_pool_mutex);
	return 0;
}

/*
 * The CPU goes: its pools' workers run anywhere from now on, without
 * concurrency management, so that what is queued there still runs.
 */
int workqueue_offline_cpu(unsigned int cpu)
{
	struct worker_pool *pool;
	mutex_lock(&wq_pool_mutex);
	for_each_cpu_worker_pool(pool, cpu) {
		struct worker *worker;
		mutex_lock(&wq_pool_attach_mutex);
		raw_spin_lock_irq(&pool->lock);
		list_for_each_entry(worker, &pool->workers, node)
			worker->flags |= WORKER_UNBOUND;
		pool->flags |= POOL_DISASSOCIATED;
		// Every worker is out of the count now; no sleeper may hold back the rest.
		atomic_set(&pool->nr_running, 0);
		if (pool_wants_runner(pool))
			wake_up_worker(pool);
		raw_spin_unlock_irq(&pool->lock);
		list_for_each_entry(worker, &pool->workers, node)
			unbind_worker(worker);
		mutex_unlock(&wq_pool_attach_mutex);
	}
	mutex_unlock(&wq_pool_mutex);
	return 0;
}

} // extern "C"
