/*
 * What the scheduler's files share: the runqueue, the fair queue, the
 * class operation table and the task group.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/cpumask.h>
#include <tovek/kernel.h>
#include <tovek/hrtimer.h>
#include <tovek/mm_types.h>
#include <tovek/preempt.h>
#include <tovek/sched_clock.h>
#include <tovek/rbtree.h>
#include <tovek/sched.h>
#include <tovek/smp.h>
#include <tovek/spinlock.h>
#include <tovek/stop_machine.h>
#include <tovek/tick.h>
#include <tovek/wait.h>

struct rq;
struct cpuidle_state;

/* The fair class's queue: a timeline of waiting entities keyed by virtual runtime. */
struct cfs_rq {
	struct load_weight load;
	unsigned int nr_running;
	unsigned int h_nr_running;
	unsigned int idle_h_nr_running;
	u64 exec_clock;
	u64 min_vruntime;
	struct rb_root_cached tasks_timeline;
	struct sched_entity *curr;
	struct sched_entity *next;
	struct sched_entity *last;
	struct sched_entity *skip;
	unsigned int nr_spread_over;
	/* Load tracking: the queue's averages and what departed entities left. */
	struct sched_avg avg;
	/* What departed entities left, recorded by CPUs that do not hold the runqueue lock. */
	struct {
		raw_spinlock_t lock;
		int nr __guarded_by(lock);
		unsigned long load_avg __guarded_by(lock);
		unsigned long util_avg __guarded_by(lock);
		unsigned long runnable_avg __guarded_by(lock);
	} removed;
	unsigned long tg_load_avg_contrib;
	long propagate;
	long prop_runnable_sum;
	unsigned long h_load;
	u64 last_h_load_update;
	struct sched_entity *h_load_next;
	struct rq *rq;
	struct task_group *tg;
};

/* PENDING(sched-rt): the real-time and deadline queues, with their classes. */
struct rt_rq {
	unsigned int rt_nr_running;
	/* Of those, the round-robin ones: the tick must keep slicing them. */
	unsigned int rr_nr_running;
	u64 rt_runtime;
};
struct dl_rq {
	unsigned int dl_nr_running;
};

/*
 * Bits of rq->clock_update_flags: a skip asked for, a skip in force, the
 * clock updated in this lock section.
 */
#define RQCLK_SKIP_REQUESTED 0x01u
#define RQCF_ACT_SKIP 0x02u
#define RQCF_UPDATED 0x04u

/*
 * One CPU's runqueue. The lock covers the runqueue and the tasks queued
 * on it; the fields it guards say so. It also covers curr, cfs,
 * cfs_tasks, clock_update_flags, clock_task, clock_pelt and
 * lost_idle_time, which carry no annotation: the fair class reaches them
 * through cfs_rq->rq, a name the analysis cannot tie to the rq->lock its
 * caller holds. curr is also read by other CPUs without the lock, to ask
 * what runs there: the answer may be stale at once, and every such
 * reader copes.
 * PENDING(sched-balance): load balancing and root domains, with their subsystems.
 */
struct rq {
	raw_spinlock_t lock;
	unsigned int nr_running __guarded_by(lock);
	u64 nr_switches __guarded_by(lock);
	struct cfs_rq cfs;
	struct rt_rq rt __guarded_by(lock);
	struct dl_rq dl __guarded_by(lock);
	unsigned long nr_uninterruptible __guarded_by(lock);
	struct task_struct *curr;
	/* Set up by init_idle and sched_set_stop_task; read without the lock. */
	struct task_struct *idle;
	struct task_struct *stop;
	unsigned long next_balance;
	struct mm_struct *prev_mm __guarded_by(lock);
	unsigned int clock_update_flags;
	u64 clock __guarded_by(lock);
	atomic_t nr_iowait;
	unsigned long cpu_capacity;
	unsigned long cpu_capacity_orig;
	struct callback_head *balance_callback __guarded_by(lock);
	int cpu;
	int online __guarded_by(lock);
	struct list_head cfs_tasks;
	u64 avg_idle;
	u64 max_idle_balance_cost;
	/* The load-average fold's state: this CPU's own, or a remote tick's under the lock. */
	unsigned long calc_load_update;
	long calc_load_active;
	struct sched_info rq_sched_info __guarded_by(lock);
	unsigned long long rq_cpu_time __guarded_by(lock);
	unsigned int sched_count;
	u64 clock_task;
	/* Non-zero from a remote wake-up's push until this CPU enqueued the batch. */
	unsigned int ttwu_pending;
	/* Queued tasks with migration disabled; changed only by this CPU, with preemption off. */
	unsigned int nr_pinned;
	unsigned int push_busy __guarded_by(lock);
	struct cpu_stop_work push_work;
	/*
	 * Steal time already charged to the CPU (by this CPU's tick), and
	 * already taken off clock_task.
	 */
	u64 prev_steal_time;
	u64 prev_steal_time_rq __guarded_by(lock);
	/* The high-resolution preemption tick, and the call that arms it from another CPU. */
	call_single_data_t hrtick_csd;
	struct hrtimer hrtick_timer;
	ktime_t hrtick_time __guarded_by(lock);
	/* Load tracking: its clock, the other classes' and interrupts' averages. */
	u64 clock_pelt;
	unsigned long lost_idle_time;
	struct sched_avg avg_rt __guarded_by(lock);
	struct sched_avg avg_dl __guarded_by(lock);
	struct sched_avg avg_irq __guarded_by(lock);
	unsigned int has_blocked_load __guarded_by(lock);
	unsigned long last_blocked_load_update_tick __guarded_by(lock);
	unsigned long misfit_task_load;
	/* The idle state this CPU is in, or NULL; written only by this CPU. */
	struct cpuidle_state *idle_state;
	/* The membarrier state of the address space running here, read locklessly by others. */
	int membarrier_state;
};

/* Kept on the caller's stack while a runqueue lock is held. */
struct rq_flags {
	unsigned long flags;
	unsigned int clock_update_flags;
};

#define ENQ_WAKEUP 0x01
#define ENQ_RESTORE 0x02
#define ENQ_MOVE 0x04
#define ENQ_NOCLOCK 0x08
#define ENQ_MIGRATED 0x40
#define DEQ_SLEEP 0x01
#define DEQ_SAVE 0x02
#define DEQ_MOVE 0x04
#define DEQ_NOCLOCK 0x08

/* Wake flags besides WAKEF_SYNC: what the placement is for, and whether it moved the task. */
#define WAKEF_EXEC 0x04
#define WAKEF_FORK 0x08
#define WAKEF_TTWU 0x10
#define WAKEF_MIGRATED 0x20

/*
 * A scheduling class: a constant table chained from the highest class to
 * the lowest. Modules and assembly never see it, but the slot order is
 * the one every class fills.
 */
struct sched_class {
	const struct sched_class *next;
	void (*enqueue_task)(struct rq *rq, struct task_struct *p, int flags);
	void (*dequeue_task)(struct rq *rq, struct task_struct *p, int flags);
	void (*yield_task)(struct rq *rq);
	bool (*yield_to_task)(struct rq *rq, struct task_struct *p);
	void (*check_preempt_curr)(struct rq *rq, struct task_struct *p, int flags);
	struct task_struct *(*pick_next_task)(struct rq *rq);
	void (*put_prev_task)(struct rq *rq, struct task_struct *p);
	int (*select_task_rq)(struct task_struct *p, int task_cpu, int flags);
	void (*migrate_task_rq)(struct task_struct *p, int new_cpu);
	void (*task_woken)(struct rq *rq, struct task_struct *p);
	void (*set_cpus_allowed)(struct task_struct *p, const struct cpumask *new_mask, u32 flags);
	void (*rq_online)(struct rq *rq);
	void (*rq_offline)(struct rq *rq);
	void (*set_next_task)(struct rq *rq, struct task_struct *p, bool first);
	void (*task_tick)(struct rq *rq, struct task_struct *p, int queued);
	void (*task_fork)(struct task_struct *p);
	void (*task_dead)(struct task_struct *p);
	void (*switched_from)(struct rq *rq, struct task_struct *p);
	void (*switched_to)(struct rq *rq, struct task_struct *p);
	void (*prio_changed)(struct rq *rq, struct task_struct *p, int oldprio);
	unsigned int (*get_rr_interval)(struct rq *rq, struct task_struct *task);
	void (*update_curr)(struct rq *rq);
	void (*task_change_group)(struct task_struct *p, int type);
	int (*balance)(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
	struct rq *(*find_lock_rq)(struct task_struct *p, struct rq *rq);
};
static_assert(sizeof(struct sched_class) == 26 * sizeof(void *));

/* PENDING(sched-balance): per-CPU group entities and bandwidth control (task groups). */
struct task_group {
	struct sched_entity **se;
	struct cfs_rq **cfs_rq;
	void **rt_se;
	void **rt_rq;
	unsigned long shares;
	/* The sum of its queues' loads over all CPUs, updated on changes of more than 1/64. */
	atomic_long_t load_avg;
	struct list_head list;
	struct task_group *parent;
	struct list_head siblings;
	struct list_head children;
};

/* The pick result that asks the core to walk every class instead. */
#define RETRY_TASK (reinterpret_cast<struct task_struct *>(~0UL))

#define NICE_0_LOAD_SHIFT 20
#define NICE_0_LOAD (1UL << NICE_0_LOAD_SHIFT)
#define SCHED_FIXEDPOINT_SHIFT 10
#define WMULT_CONST (~0U)
#define WMULT_SHIFT 32

#define scale_load(w) (static_cast<unsigned long>(w) << SCHED_FIXEDPOINT_SHIFT)
/* Unscaling keeps a non-zero weight at least 2, so no inverse divides by zero. */
static inline unsigned long scale_load_down(unsigned long w)
{
	unsigned long v = w >> SCHED_FIXEDPOINT_SHIFT;
	return w ? (v < 2 ? 2 : v) : 0;
}

extern "C" {
extern const struct sched_class stop_sched_class;
extern const struct sched_class dl_sched_class;
extern const struct sched_class rt_sched_class;
extern const struct sched_class fair_sched_class;
extern const struct sched_class idle_sched_class;
extern struct task_group root_task_group;
extern const int sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];

/* An array from sched_init: a runqueue for every CPU number below nr_cpu_ids, possible or not. */
extern struct rq *runqueues;

extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int sysctl_sched_tunable_scaling;
extern unsigned int sysctl_sched_migration_cost;
extern unsigned int sysctl_sched_child_runs_first;
extern unsigned int normalized_sysctl_sched_latency;
extern unsigned int normalized_sysctl_sched_min_granularity;
extern unsigned int normalized_sysctl_sched_wakeup_granularity;
extern unsigned int sched_nr_latency;

void update_rq_clock(struct rq *rq) __must_hold(rq->lock);
void resched_curr(struct rq *rq);
void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags) __must_hold(rq->lock);
void activate_task(struct rq *rq, struct task_struct *p, int flags) __must_hold(rq->lock);
void deactivate_task(struct rq *rq, struct task_struct *p, int flags) __must_hold(rq->lock);
/*
 * With update_load a fair task is reweighted in place, under p's runqueue
 * lock, which the analysis cannot name from p: callers take it through
 * task_rq_lock.
 */
void set_load_weight(struct task_struct *p, bool update_load);
/* Gives a fair task the weight of prio (static_prio - MAX_RT_PRIO), under p's runqueue lock. */
void reweight_task(struct task_struct *p, int prio);
void init_idle(struct task_struct *idle, int cpu);
void init_cfs_rq(struct cfs_rq *cfs_rq);
void init_sched_fair_class(void);
void sched_init_granularity(void);
/* A runqueue's balance callback while its CPU is not active (hotplug.cpp). */
extern struct callback_head balance_push_callback;
struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
	__must_hold(rq->lock);
u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw);
u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se);
void wait_bit_init(void);
void set_rq_online(struct rq *rq) __must_hold(rq->lock);
void set_rq_offline(struct rq *rq) __must_hold(rq->lock);
char task_state_to_char(const struct task_struct *p);
void set_cpus_allowed_common(struct task_struct *p, const struct cpumask *new_mask, u32 flags);
void ttwu_do_activate(struct rq *rq, struct task_struct *p, int wake_flags) __must_hold(rq->lock);
/*
 * Lock p->pi_lock and then p's runqueue, retrying until p stays on it,
 * and return that runqueue with both held. The analysis cannot name a
 * returned value's lock, so only pi_lock is declared: the caller names
 * the runqueue's with raw_spin_assert_held(&rq->lock), and task_rq_unlock
 * releases both.
 */
struct rq *task_rq_lock(struct task_struct *p, struct rq_flags *rf) __acquires(p->pi_lock);
/* The same when the caller holds p->pi_lock already; rq_unlock ends it. */
struct rq *__task_rq_lock(struct task_struct *p, struct rq_flags *rf) __must_hold(p->pi_lock);
void task_rq_unlock(struct rq *rq, struct task_struct *p, struct rq_flags *rf) __releases(rq->lock, p->pi_lock);
/*
 * Moves a queued task to new_cpu's runqueue: drops rq->lock and returns
 * that runqueue, locked. Every caller stores the result in its rq, so
 * under that name the lock is held on return as it was on entry.
 */
struct rq *move_queued_task(struct rq *rq, struct rq_flags *rf, struct task_struct *p, int new_cpu)
	__must_hold(rq->lock);
/* The same, when dest_cpu is allowed; else rq, still locked. */
struct rq *__migrate_task(struct rq *rq, struct rq_flags *rf, struct task_struct *p, int dest_cpu)
	__must_hold(rq->lock);
bool is_cpu_allowed(struct task_struct *p, int cpu);
int select_task_rq(struct task_struct *p, int cpu, int wake_flags) __must_hold(p->pi_lock);
int migration_cpu_stop(void *data);
/*
 * Changes p's mask; dequeues and requeues p around it when it is queued
 * or running. Held: p->pi_lock, and p's runqueue lock when p is queued or
 * running; a migrate-disable change (by p itself, switching out) holds
 * only the runqueue lock.
 */
void __do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask, u32 flags);

/* May a full-dynticks CPU stop its tick with what rq holds? */
bool sched_can_stop_tick(struct rq *rq) __must_hold(rq->lock);
void sched_update_tick_dependency(struct rq *rq) __must_hold(rq->lock);

/* The high-resolution tick (hrtick.cpp): a class's slice end, delay ns from now. */
void hrtick_start(struct rq *rq, u64 delay) __must_hold(rq->lock);
/* Cancels an armed high-resolution tick. */
void hrtick_clear(struct rq *rq);
void hrtick_rq_init(struct rq *rq);

/* The load average (loadavg.cpp). */
extern unsigned long calc_load_update;
long calc_load_fold_active(struct rq *rq, long adjust);
void calc_global_load_tick(struct rq *rq);
void calc_load_nohz_remote(struct rq *rq);
/* A dying CPU hands its active count, less its own stopper, to the global sum. */
void calc_load_migrate(struct rq *rq) __must_hold(rq->lock);
/* The fair class's load tracking (fair.cpp; the signals themselves are in pelt.cpp). */
void init_entity_runnable_average(struct sched_entity *se);
void post_init_entity_util_avg(struct task_struct *p);
void attach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void detach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void attach_entity_cfs_rq(struct sched_entity *se);
void detach_entity_cfs_rq(struct sched_entity *se);
void propagate_entity_cfs_rq(struct sched_entity *se);
void sync_entity_load_avg(struct sched_entity *se);
void remove_entity_load_avg(struct sched_entity *se);
void update_blocked_averages(int cpu);
void update_cfs_rq_h_load(struct cfs_rq *cfs_rq);
unsigned long task_hier_load(struct task_struct *p);
/* Applies departed load, then advances the queue: 1 when anything changed. */
int update_cfs_rq_load_avg(u64 now, struct cfs_rq *cfs_rq);
/* Carries a queue's load change into its group's total, when it is large enough. */
void group_load_contrib_update(struct cfs_rq *cfs_rq);
/* Takes a new estimate of a task's utilisation as it goes to sleep. */
void util_est_update(struct cfs_rq *cfs_rq, struct task_struct *p, bool task_sleep);
/* The fair utilisation of a CPU, with and without one task. */
unsigned long cpu_util_cfs(int cpu);
unsigned long cpu_util_without(int cpu, struct task_struct *p);
bool cpu_overutilized(int cpu);
}

/* Utilisation u leaves 20 % of capacity c spare. */
static inline bool fits_capacity(unsigned long u, unsigned long c)
{
	return u * 1280 < c * 1024;
}

/* The factor the fair tunables are scaled by for this many CPUs, under the current rule. */
unsigned int sched_tunable_factor(unsigned int cpus);
/* Rescales the effective fair tunables for this many CPUs. */
void update_sysctl_for(unsigned int cpus);
/* Derives the queue length and the normalised tunables from the effective ones. */
void sched_update_scaling(void);

#define cpu_rq(cpu) (&runqueues[(cpu)])
#define this_rq() cpu_rq(smp_processor_id())
#define task_rq(p) cpu_rq(task_cpu(p))

/*
 * At a switch to another user address space: keep the runqueue's copy of
 * its membarrier state current, and order the new rq->curr before the
 * task's own accesses, which a membarrier caller on another CPU relies on.
 */
static inline void membarrier_switch_mm(struct rq *rq, struct mm_struct *prev_mm, struct mm_struct *next_mm)
{
	if (prev_mm != next_mm) {
		int state = atomic_read(&next_mm->membarrier_state);
		if (READ_ONCE(rq->membarrier_state) != state)
			WRITE_ONCE(rq->membarrier_state, state);
	}
	smp_mb();
}

static inline int cpu_of(const struct rq *rq)
{
	return rq->cpu;
}

static inline bool task_on_rq_queued(const struct task_struct *p)
{
	return READ_ONCE(p->on_rq) == ONRQ_QUEUED;
}

static inline bool task_current(struct rq *rq, const struct task_struct *p)
{
	return rq->curr == p;
}

static inline bool fair_policy(unsigned int policy)
{
	return policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE;
}

static inline bool task_has_idle_policy(const struct task_struct *p)
{
	return p->policy == SCHED_IDLE;
}

static inline u64 rq_clock(struct rq *rq) __must_hold(rq->lock)
{
	WARN_ONCE(rq->clock_update_flags < RQCF_ACT_SKIP, "rq->clock_update_flags < RQCF_ACT_SKIP");
	return rq->clock;
}

static inline u64 rq_clock_task(struct rq *rq)
{
	WARN_ONCE(rq->clock_update_flags < RQCF_ACT_SKIP, "rq->clock_update_flags < RQCF_ACT_SKIP");
	return rq->clock_task;
}

static inline void rq_lock(struct rq *rq, struct rq_flags *rf) __acquires(rq->lock)
{
	raw_spin_lock(&rq->lock);
	rq->clock_update_flags &= (RQCLK_SKIP_REQUESTED | RQCF_ACT_SKIP);
	rf->clock_update_flags = 0;
}

static inline void rq_lock_irqsave(struct rq *rq, struct rq_flags *rf) __acquires(rq->lock)
{
	rf->flags = arch_local_irq_save();
	rq_lock(rq, rf);
}

static inline void rq_unlock(struct rq *rq, struct rq_flags *) __releases(rq->lock)
{
	raw_spin_unlock(&rq->lock);
}

static inline void rq_unlock_irqrestore(struct rq *rq, struct rq_flags *rf) __releases(rq->lock)
{
	raw_spin_unlock(&rq->lock);
	arch_local_irq_restore(rf->flags);
}

#define for_class_range(class, _from, _to) \
	for (class = (_from); class != (_to); class = class->next)
#define for_each_class(class) for_class_range(class, &stop_sched_class, nullptr)

static inline void add_nr_running(struct rq *rq, unsigned int count) __must_hold(rq->lock)
{
	rq->nr_running += count;
	// Only a full-dynticks CPU's tick depends on how many tasks it runs.
	if (tick_nohz_full_cpu(cpu_of(rq)))
		sched_update_tick_dependency(rq);
}

static inline void sub_nr_running(struct rq *rq, unsigned int count) __must_hold(rq->lock)
{
	rq->nr_running -= count;
	// Only a full-dynticks CPU's tick depends on how many tasks it runs.
	if (tick_nohz_full_cpu(cpu_of(rq)))
		sched_update_tick_dependency(rq);
}

static inline void put_prev_task(struct rq *rq, struct task_struct *prev) __must_hold(rq->lock)
{
	WARN_ON_ONCE(rq->curr != prev);
	prev->sched_class->put_prev_task(rq, prev);
}

static inline void set_next_task(struct rq *rq, struct task_struct *next) __must_hold(rq->lock)
{
	next->sched_class->set_next_task(rq, next, false);
}
