/*
 * Workqueues: deferred work items run in process context by kernel
 * threads (kworkers) that belong to worker pools, two per CPU (normal and
 * high priority) and shared unbound pools. A workqueue reaches its pools
 * through one pool_workqueue each, which carries its active limit.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/cpumask.h>
#include <tovek/list.h>
#include <tovek/timer.h>
#include <tovek/types.h>

struct work_struct;
struct workqueue_struct;
struct task_struct;
typedef void (*work_func_t)(struct work_struct *work);

/* The low bits of a work item's data word. */
enum {
	WORK_STRUCT_PENDING_BIT = 0,	// claimed: queued, on a timer or being grabbed
	WORK_STRUCT_INACTIVE_BIT = 1,	// waits behind its pwq's active limit
	WORK_STRUCT_PWQ_BIT = 2,	// the bits from 8 up are a pool_workqueue
	WORK_STRUCT_LINKED_BIT = 3,	// the next item (a flush barrier) moves with it
	WORK_STRUCT_COLOR_SHIFT = 4,
	WORK_STRUCT_COLOR_BITS = 4,

	WORK_STRUCT_PENDING = 1 << WORK_STRUCT_PENDING_BIT,
	WORK_STRUCT_INACTIVE = 1 << WORK_STRUCT_INACTIVE_BIT,
	WORK_STRUCT_PWQ = 1 << WORK_STRUCT_PWQ_BIT,
	WORK_STRUCT_LINKED = 1 << WORK_STRUCT_LINKED_BIT,

	WORK_NR_COLORS = 15,
	WORK_NO_COLOR = 15,	// takes no part in flushing or the active count

	WORK_CPU_UNBOUND = 4096,	// no CPU preference

	WORK_STRUCT_FLAG_BITS = 8,

	// Off queue (no pwq): bit 4 marks a cancel in progress, bits 5-35
	// name the pool that last ran the item.
	__WORK_OFFQ_CANCELING = 4,
	WORK_OFFQ_CANCELING = 1 << __WORK_OFFQ_CANCELING,
	WORK_OFFQ_FLAG_BITS = 1,
	WORK_OFFQ_POOL_SHIFT = 5,
	WORK_OFFQ_POOL_BITS = 31,
	WORK_OFFQ_POOL_NONE = 0x7fffffff,

	WORK_BUSY_PENDING = 1,
	WORK_BUSY_RUNNING = 2,

	WORKER_DESC_LEN = 24,
};

#define WORK_STRUCT_FLAG_MASK 255UL
#define WORK_STRUCT_WQ_DATA_MASK (~WORK_STRUCT_FLAG_MASK)
#define WORK_STRUCT_NO_POOL (static_cast<unsigned long>(WORK_OFFQ_POOL_NONE) << WORK_OFFQ_POOL_SHIFT)
static_assert(WORK_STRUCT_NO_POOL == 0xFFFFFFFE0UL);
static_assert(WORK_OFFQ_POOL_SHIFT == WORK_STRUCT_COLOR_SHIFT + WORK_OFFQ_FLAG_BITS);
static_assert(WORK_CPU_UNBOUND == NR_CPUS);

struct work_struct {
	atomic_long_t data;
	struct list_head entry;	// empty when not on a list
	work_func_t func;
	union {
		void *bdi_wb_backptr;
		unsigned long qv_reserved1;
	};
	unsigned long qv_reserved2;
	unsigned long qv_reserved3;
	unsigned long qv_reserved4;
};

struct delayed_work {
	struct work_struct work;
	struct timer_list timer;
	struct workqueue_struct *wq;	// where the timer queues it
	int cpu;
	unsigned long qv_reserved1;
	unsigned long qv_reserved2;
	unsigned long qv_reserved3;
	unsigned long qv_reserved4;
};

struct rcu_work {
	struct work_struct work;
	struct callback_head rcu;
	struct workqueue_struct *wq;
};

struct execute_work {
	struct work_struct work;
};

/* Nice value and CPU mask of a pool's workers. */
struct workqueue_attrs {
	int nice;
	cpumask_var_t cpumask;
	bool no_numa;	// a workqueue's own attributes only; never set in a pool's copy
};

/* Workqueue flags. */
enum {
	WQ_UNBOUND = 1 << 1,
	WQ_FREEZABLE = 1 << 2,
	WQ_MEM_RECLAIM = 1 << 3,
	WQ_HIGHPRI = 1 << 4,
	WQ_CPU_INTENSIVE = 1 << 5,
	WQ_SYSFS = 1 << 6,
	WQ_POWER_EFFICIENT = 1 << 7,

	__WQ_DRAINING = 1 << 16,
	__WQ_ORDERED = 1 << 17,
	__WQ_LEGACY = 1 << 18,
	__WQ_ORDERED_EXPLICIT = 1 << 19,

	WQ_MAX_ACTIVE = 512,
	WQ_MAX_UNBOUND_PER_CPU = 4,
	WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2,
};

#define __WORK_INITIALIZER(n, f) {                                      \
	.data = ATOMIC_LONG_INIT(static_cast<long>(WORK_STRUCT_NO_POOL)), \
	.entry = LIST_HEAD_INIT((n).entry),                             \
	.func = (f),                                                    \
	.qv_reserved1 = 0, .qv_reserved2 = 0, .qv_reserved3 = 0, .qv_reserved4 = 0, }

#define __DELAYED_WORK_INITIALIZER(n, f, tflags) {                      \
	.work = __WORK_INITIALIZER((n).work, (f)),                      \
	.timer = { .entry = { nullptr, nullptr }, .expires = 0,         \
		   .function = delayed_work_timer_fn,                   \
		   .flags = TIMER_IRQS_OFF | (tflags),                  \
		   .qv_reserved1 = 0, .qv_reserved2 = 0, .qv_reserved3 = 0, .qv_reserved4 = 0 }, \
	.wq = nullptr, .cpu = 0,                                        \
	.qv_reserved1 = 0, .qv_reserved2 = 0, .qv_reserved3 = 0, .qv_reserved4 = 0, }

#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)
#define DECLARE_DELAYED_WORK(n, f) struct delayed_work n = __DELAYED_WORK_INITIALIZER(n, f, 0)
#define DECLARE_DEFERRABLE_WORK(n, f) struct delayed_work n = __DELAYED_WORK_INITIALIZER(n, f, TIMER_DEFER)

static inline void __init_work(struct work_struct *work, work_func_t func)
{
	atomic_long_set(&work->data, static_cast<long>(WORK_STRUCT_NO_POOL));
	INIT_LIST_HEAD(&work->entry);
	work->func = func;
	work->qv_reserved1 = 0;
	work->qv_reserved2 = 0;
	work->qv_reserved3 = 0;
	work->qv_reserved4 = 0;
}

#define INIT_WORK(w, f) __init_work((w), (f))
#define INIT_WORK_ONSTACK(w, f) __init_work((w), (f))
#define INIT_DELAYED_WORK(w, f) __init_delayed_work((w), (f), 0)
#define INIT_DEFERRABLE_WORK(w, f) __init_delayed_work((w), (f), TIMER_DEFER)
#define INIT_RCU_WORK(w, f) __init_work(&(w)->work, (f))

#define work_data_bits(work) (reinterpret_cast<unsigned long *>(&(work)->data))
#define work_pending(work) ((atomic_long_read(&(work)->data) & WORK_STRUCT_PENDING) != 0)
#define delayed_work_pending(w) work_pending(&(w)->work)

static inline struct delayed_work *to_delayed_work(struct work_struct *work)
{
	return container_of(work, struct delayed_work, work);
}

static inline struct rcu_work *to_rcu_work(struct work_struct *work)
{
	return container_of(work, struct rcu_work, work);
}

extern "C" {

/* The standard workqueues, created by workqueue_init_early. */
extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_long_wq;
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_freezable_wq;
extern struct workqueue_struct *system_power_efficient_wq;
extern struct workqueue_struct *system_freezable_power_efficient_wq;

void delayed_work_timer_fn(struct timer_list *t);

[[gnu::format(printf, 1, 4)]] struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags,
									int max_active, ...);
[[gnu::format(printf, 1, 6)]] struct workqueue_struct *__alloc_workqueue_key(const char *fmt, unsigned int flags,
									     int max_active, void *key,
									     const char *lock_name, ...);
void destroy_workqueue(struct workqueue_struct *wq);

struct workqueue_attrs *alloc_workqueue_attrs(void);
void free_workqueue_attrs(struct workqueue_attrs *attrs);
int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs);

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work);
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			   unsigned long delay);
bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work *rwork);
void workqueue_set_max_active(struct workqueue_struct *wq, int max_active);

bool flush_work(struct work_struct *work);
bool flush_delayed_work(struct delayed_work *dwork);
bool flush_rcu_work(struct rcu_work *rwork);
void flush_workqueue(struct workqueue_struct *wq);
void drain_workqueue(struct workqueue_struct *wq);
bool cancel_work(struct work_struct *work);
bool cancel_delayed_work(struct delayed_work *dwork);
bool cancel_work_sync(struct work_struct *work);
bool cancel_delayed_work_sync(struct delayed_work *dwork);
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
unsigned int work_busy(struct work_struct *work);
long work_on_cpu(int cpu, long (*fn)(void *), void *arg);
long work_on_cpu_safe(int cpu, long (*fn)(void *), void *arg);
int schedule_on_each_cpu(work_func_t func);
int execute_in_process_context(work_func_t fn, struct execute_work *ew);

struct work_struct *current_work(void);
bool current_is_workqueue_rescuer(void);
bool workqueue_congested(int cpu, struct workqueue_struct *wq);
[[gnu::format(printf, 1, 2)]] void set_worker_desc(const char *fmt, ...);
void wq_worker_comm(char *buf, size_t size, struct task_struct *task);
work_func_t wq_worker_last_func(struct task_struct *task);

void workqueue_init_early(void);
void workqueue_init(void);
/* CPU hot-plug: a CPU's pools get their first workers, then are its own again. */
int workqueue_prepare_cpu(unsigned int cpu);
int workqueue_online_cpu(unsigned int cpu);
int workqueue_offline_cpu(unsigned int cpu);
}

static inline void __init_delayed_work(struct delayed_work *dwork, work_func_t func, unsigned int tflags)
{
	__init_work(&dwork->work, func);
	timer_setup(&dwork->timer, delayed_work_timer_fn, TIMER_IRQS_OFF | tflags);
	dwork->wq = nullptr;
	dwork->cpu = 0;
	dwork->qv_reserved1 = 0;
	dwork->qv_reserved2 = 0;
	dwork->qv_reserved3 = 0;
	dwork->qv_reserved4 = 0;
}

/* One item at a time, in queueing order. */
#define alloc_ordered_workqueue(fmt, flags, ...) \
	alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | __WQ_ORDERED_EXPLICIT | (flags), 1, ##__VA_ARGS__)

static inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}

static inline bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
				      unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

static inline bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

static inline bool schedule_work_on(int cpu, struct work_struct *work)
{
	return queue_work_on(cpu, system_wq, work);
}

static inline bool schedule_work(struct work_struct *work)
{
	return queue_work(system_wq, work);
}

static inline bool schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}

static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(system_wq, dwork, delay);
}
