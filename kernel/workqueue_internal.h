/*
 * What the workqueue files share: pools, pool_workqueues, workqueues and
 * workers, and the operations of the pool layer that queueing, running
 * and creation use.
 */
#pragma once

#include <tovek/completion.h>
#include <tovek/idr.h>
#include <tovek/mutex.h>
#include <tovek/nodemask.h>
#include <tovek/percpu.h>
#include <tovek/rcupdate.h>
#include <tovek/spinlock.h>
#include <tovek/workqueue.h>

struct worker_pool;
struct pool_workqueue;

/* Worker flags. */
enum {
	WORKER_DIE = 1 << 1,
	WORKER_IDLE = 1 << 2,
	WORKER_PREP = 1 << 3,
	WORKER_CPU_INTENSIVE = 1 << 6,
	WORKER_UNBOUND = 1 << 7,
	WORKER_REBOUND = 1 << 8,
	// Any of these keeps a worker out of nr_running.
	WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND,
};
static_assert(WORKER_NOT_RUNNING == 456);

/* Pool flags. */
enum {
	POOL_MANAGER_ACTIVE = 1 << 0,
	POOL_DISASSOCIATED = 1 << 2,
};

enum {
	NR_STD_WORKER_POOLS = 2,
	UNBOUND_POOL_HASH_ORDER = 6,
	BUSY_WORKER_HASH_ORDER = 6,
	MAX_IDLE_WORKERS_RATIO = 4,
	IDLE_WORKER_TIMEOUT = 300 * 100,	// jiffies: 300 s
	MAYDAY_INITIAL_TIMEOUT = 2,
	MAYDAY_INTERVAL = 10,
	CREATE_COOLDOWN = 100,
	RESCUER_NICE_LEVEL = -20,
	HIGHPRI_NICE_LEVEL = -20,
	WQ_NAME_LEN = 24,
};

extern "C" {
/* Guards the unbound pools' hash and counts; ordered before each wq->mutex. */
extern struct mutex wq_pool_mutex;
/* Guards each workqueue's mayday list; nests inside a pool's lock. */
extern raw_spinlock_t wq_mayday_lock;
}

struct worker {
	union {
		struct list_head entry;	// on idle_list or a cull list
		struct hlist_node hentry;	// in busy_hash while running an item
	};
	struct work_struct *current_work;
	work_func_t current_func;
	struct pool_workqueue *current_pwq;
	struct list_head scheduled;	// items this worker runs next, in order
	struct task_struct *task;
	struct worker_pool *pool;	// NULL when detached
	struct list_head node;	// in the pool's workers or dying_workers
	unsigned long last_active;
	unsigned int flags;
	int id;
	int sleeping;	// 1 between the scheduler's sleeping and running hooks
	char desc[WORKER_DESC_LEN];
	struct workqueue_struct *rescue_wq;	// set for rescuers only
	work_func_t last_func;
};

/*
 * pool->lock covers the pool's queue and its workers' states: the
 * worklist, the idle list and counts, the busy hash, the flags and the
 * manager, and the counters of the pool_workqueues that feed it. The
 * list of attached workers is wq_pool_attach_mutex's.
 */
struct worker_pool {
	raw_spinlock_t lock;	// taken with interrupts off
	int cpu;		// -1: unbound
	int node;
	int id;			// -1 until assigned
	unsigned int flags __guarded_by(lock);
	unsigned long watchdog_ts __guarded_by(lock);
	struct list_head worklist __guarded_by(lock);
	int nr_workers __guarded_by(lock);
	int nr_idle __guarded_by(lock);
	struct list_head idle_list __guarded_by(lock);	// most recently idle first
	struct timer_list idle_timer;
	struct work_struct idle_cull_work;
	struct timer_list mayday_timer;
	struct hlist_head busy_hash[1 << BUSY_WORKER_HASH_ORDER] __guarded_by(lock);
	struct worker *manager __guarded_by(lock);
	struct list_head workers;
	struct list_head dying_workers;
	struct completion *detach_completion;
	struct ida worker_ida;
	struct workqueue_attrs *attrs;
	struct hlist_node hash_node;	// in unbound_pool_hash
	int refcnt __guarded_by(wq_pool_mutex);	// unbound pools
	atomic_t nr_running;
	struct callback_head rcu;
};

/* The low 8 bits of a pwq's address carry the work flags. */
struct alignas(1 << WORK_STRUCT_FLAG_BITS) pool_workqueue {
	struct worker_pool *pool;
	struct workqueue_struct *wq;
	int work_color __guarded_by(pool->lock);
	int flush_color __guarded_by(pool->lock);	// -1: none
	int refcnt __guarded_by(pool->lock);
	int nr_in_flight[WORK_NR_COLORS] __guarded_by(pool->lock);
	int nr_active __guarded_by(pool->lock);
	int max_active __guarded_by(pool->lock);
	struct list_head inactive_works __guarded_by(pool->lock);
	struct list_head pwqs_node;
	struct list_head mayday_node;
	struct work_struct unbound_release_work;
	struct callback_head rcu;
};
static_assert(alignof(struct pool_workqueue) == 256);

struct wq_flusher;
struct wq_device;

struct workqueue_struct {
	struct list_head pwqs;	// newest first
	struct list_head list;	// in workqueues
	struct mutex mutex;
	int work_color;
	int flush_color;
	atomic_t nr_pwqs_to_flush;
	struct wq_flusher *first_flusher;
	struct list_head flusher_queue;
	struct list_head flusher_overflow;
	struct list_head maydays __guarded_by(wq_mayday_lock);
	struct worker *rescuer;
	int nr_drainers;
	int saved_max_active;
	struct workqueue_attrs *unbound_attrs;
	struct pool_workqueue *dfl_pwq;
	struct wq_device *wq_dev;
	char name[WQ_NAME_LEN];
	struct callback_head rcu;
	unsigned int flags;
	// A table of one pwq per possible CPU, indexed by CPU number, each from
	// pwq_cache, rather than one per-CPU allocation.
	struct pool_workqueue **cpu_pwqs;
	struct pool_workqueue *numa_pwq_tbl[];	// one per node ID, unbound only
};

/* ---------------------------------------------------------------- global state */

extern "C" {
DECLARE_PER_CPU(struct worker_pool[NR_STD_WORKER_POOLS], cpu_worker_pools);
extern struct idr worker_pool_idr;
extern struct mutex wq_pool_attach_mutex;
extern struct list_head workqueues;
extern bool wq_online;
extern bool workqueue_freezing;
extern struct cpumask *wq_unbound_cpumask;
extern struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
extern struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
extern bool wq_numa_enabled;
extern bool wq_debug_force_rr_cpu;
extern bool wq_power_efficient;
extern struct kmem_cache *pwq_cache;
extern struct hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER] __guarded_by(wq_pool_mutex);	// "pool_workqueue", 256-byte aligned
}

#define for_each_cpu_worker_pool(pool, cpu)                                        \
	for ((pool) = &per_cpu(cpu_worker_pools, cpu)[0];                          \
	     (pool) < &per_cpu(cpu_worker_pools, cpu)[NR_STD_WORKER_POOLS]; (pool)++)

#define for_each_pwq(pwq, wq) list_for_each_entry((pwq), &(wq)->pwqs, pwqs_node)

/* ---------------------------------------------------------------- the pool layer */

extern "C" {
struct worker_pool *get_work_pool(struct work_struct *work);
struct pool_workqueue *get_work_pwq(struct work_struct *work);
int get_work_pool_id(struct work_struct *work);
void set_work_pool_and_clear_pending(struct work_struct *work, int pool_id);
void set_work_pwq(struct work_struct *work, struct pool_workqueue *pwq, unsigned long extra);
void set_work_pool_and_keep_pending(struct work_struct *work, int pool_id);
void set_work_pool_canceling(struct work_struct *work, int pool_id);

int init_worker_pool(struct worker_pool *pool);
void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from);
void init_pwq(struct pool_workqueue *pwq, struct workqueue_struct *wq, struct worker_pool *pool);
void link_pwq(struct pool_workqueue *pwq);
void get_pwq(struct pool_workqueue *pwq) __must_hold(pwq->pool->lock);
void put_pwq(struct pool_workqueue *pwq) __must_hold(pwq->pool->lock);
void put_pwq_unlocked(struct pool_workqueue *pwq);
struct pool_workqueue *alloc_unbound_pwq(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
	__must_hold(wq_pool_mutex);
void put_unbound_pool(struct worker_pool *pool) __must_hold(wq_pool_mutex);
struct worker *alloc_worker(int node);
struct worker *create_worker(struct worker_pool *pool);
void worker_attach_to_pool(struct worker *worker, struct worker_pool *pool);
void worker_detach_from_pool(struct worker *worker);
void worker_enter_idle(struct worker *worker) __must_hold(worker->pool->lock);
void worker_leave_idle(struct worker *worker) __must_hold(worker->pool->lock);
void set_worker_dying(struct worker *worker, struct list_head *list) __must_hold(worker->pool->lock);
void wake_dying_workers(struct list_head *cull_list);
void unbind_worker(struct worker *worker);
/* Drops the pool's lock while it creates a worker, and takes it again. */
bool manage_workers(struct worker *worker) __must_hold(worker->pool->lock);
bool too_many_workers(struct worker_pool *pool) __must_hold(pool->lock);
void idle_worker_timeout(struct timer_list *t);
void idle_cull_fn(struct work_struct *work);
void pool_mayday_timeout(struct timer_list *t);
void pwq_unbound_release_workfn(struct work_struct *work);
void rcu_free_wq(struct callback_head *rcu);
struct worker *current_wq_worker(void);
void worker_set_flags(struct worker *worker, unsigned int flags);
void worker_clr_flags(struct worker *worker, unsigned int flags);
void wake_up_worker(struct worker_pool *pool) __must_hold(pool->lock);
struct worker *find_worker_executing_work(struct worker_pool *pool, struct work_struct *work)
	__must_hold(pool->lock);

/* Queueing and running. */
void __queue_work(int cpu, struct workqueue_struct *wq, struct work_struct *work);
void insert_work(struct pool_workqueue *pwq, struct work_struct *work, struct list_head *head,
		 unsigned int extra_flags) __must_hold(pwq->pool->lock);
void move_linked_works(struct work_struct *work, struct list_head *head, struct work_struct **nextp);
/* The caller holds the lock of the pool the item's pwq feeds (checked at run time). */
void pwq_activate_inactive_work(struct work_struct *work);
void pwq_dec_nr_in_flight(struct pool_workqueue *pwq, int color) __must_hold(pwq->pool->lock);
void pwq_adjust_max_active(struct pool_workqueue *pwq);
int wq_clamp_max_active(int max_active, unsigned int flags, const char *name);
int worker_thread(void *data);
int rescuer_thread(void *data);
/* Drops the pool's lock while the item runs, and takes it again. */
void process_one_work(struct worker *worker, struct work_struct *work) __must_hold(worker->pool->lock);
void __queue_delayed_work(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			  unsigned long delay);

/* Called by schedule() for PF_WQ_WORKER tasks. */
void wq_worker_sleeping(struct task_struct *task);
void wq_worker_running(struct task_struct *task);

/* Flushing: the last item of the flushed colour on pwq ended. */
void wq_flush_color_done(struct pool_workqueue *pwq) __must_hold(pwq->pool->lock);

/* Creation. */
int init_rescuer(struct workqueue_struct *wq);
int apply_workqueue_attrs_locked(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
	__must_hold(wq_pool_mutex);
void wq_update_unbound_numa(struct workqueue_struct *wq, int cpu, bool online) __must_hold(wq_pool_mutex);
void wq_numa_init(bool disable_numa);
const struct cpumask *wq_node_possible_cpumask(int node);
}

/* Pool predicates of concurrency management. */
static inline bool pool_wants_runner(struct worker_pool *pool) __must_hold(pool->lock)
{
	return !list_empty(&pool->worklist) && !atomic_read(&pool->nr_running);
}

static inline bool pool_should_continue(struct worker_pool *pool) __must_hold(pool->lock)
{
	return !list_empty(&pool->worklist) && atomic_read(&pool->nr_running) <= 1;
}

static inline bool pool_lacks_worker(struct worker_pool *pool) __must_hold(pool->lock)
{
	return pool_wants_runner(pool) && !pool->nr_idle;
}

static inline int work_color_to_flags(int color)
{
	return color << WORK_STRUCT_COLOR_SHIFT;
}

static inline int get_work_color(unsigned long work_data)
{
	return static_cast<int>((work_data >> WORK_STRUCT_COLOR_SHIFT) & ((1 << WORK_STRUCT_COLOR_BITS) - 1));
}

static inline int work_next_color(int color)
{
	return (color + 1) % WORK_NR_COLORS;
}

static inline struct pool_workqueue *unbound_pwq_by_node(struct workqueue_struct *wq, int node)
{
	if (node == NUMA_NO_NODE)
		return rcu_dereference_raw(wq->dfl_pwq);
	return rcu_dereference_raw(wq->numa_pwq_tbl[node]);
}

static inline struct pool_workqueue *work_data_pwq(unsigned long data)
{
	return (data & WORK_STRUCT_PWQ) ? reinterpret_cast<struct pool_workqueue *>(data & WORK_STRUCT_WQ_DATA_MASK)
					: nullptr;
}
