/*
 * Kernel threads: tasks that run only kernel code, created by kthreadd on
 * request; and kthread workers, a dedicated thread running queued items
 * one at a time.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/completion.h>
#include <tovek/cpumask.h>
#include <tovek/err.h>
#include <tovek/list.h>
#include <tovek/nodemask.h>
#include <tovek/sched.h>
#include <tovek/spinlock.h>
#include <tovek/timer.h>

extern "C" {
extern struct task_struct *kthreadd_task;

/* The thread kthreadd: makes the kernel threads others ask for. */
int kthreadd(void *unused);

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char *namefmt, ...) __printf(4, 5);
/* namefmt is given the CPU number as its only argument. */
struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
					  const char *namefmt);
void kthread_bind(struct task_struct *k, unsigned int cpu);
void kthread_bind_mask(struct task_struct *k, const struct cpumask *mask);
int kthread_stop(struct task_struct *k);
bool kthread_should_stop(void);
bool kthread_should_park(void);
bool __kthread_should_park(struct task_struct *k);
bool kthread_should_stop_or_park(void);
bool kthread_freezable_should_stop(bool *was_frozen);
int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);
void kthread_parkme(void);
void *kthread_func(struct task_struct *k);
void *kthread_data(struct task_struct *k);
void *kthread_probe_data(struct task_struct *k);
void kthread_set_per_cpu(struct task_struct *k, int cpu);
bool kthread_is_per_cpu(struct task_struct *k);
int tsk_fork_get_node(struct task_struct *tsk);
/* Gives p a zeroed control block unless it has one; false without memory. */
bool set_kthread_struct(struct task_struct *p);
void free_kthread_struct(struct task_struct *k);
/* Ends the calling kernel thread with code (what kthread_stop returns). */
void kthread_exit(long code) __attribute__((noreturn));
}

#define kthread_create(threadfn, data, namefmt, ...) \
	kthread_create_on_node(threadfn, data, NUMA_NO_NODE, namefmt, ##__VA_ARGS__)

/* Creates a thread and wakes it; the task or an error pointer. */
#define kthread_run(threadfn, data, namefmt, ...) ({                                  \
	struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
	if (!IS_ERR(__k))                                                              \
		wake_up_process(__k);                                                  \
	__k; })

/* Kthread workers: one thread running queued items one at a time, in order. */
#define KTW_FREEZABLE 1U

struct kthread_work;
typedef void (*kthread_work_func_t)(struct kthread_work *work);

/* Everything but flags is guarded by lock, with the items' node and canceling. */
/* lock covers the lists and the item running, and each item's node and canceling count. */
struct kthread_worker {
	unsigned int flags;
	raw_spinlock_t lock;
	struct list_head work_list __guarded_by(lock);
	struct list_head delayed_work_list __guarded_by(lock);  // armed timers, newest first
	struct task_struct *task;
	struct kthread_work *current_work __guarded_by(lock);   // running, or the last one run
};

/* Queueing is refused while node is not empty or canceling is not 0. */
struct kthread_work {
	struct list_head node;
	kthread_work_func_t func;
	struct kthread_worker *worker;  // set on first queueing, never changed
	int canceling;
};

struct kthread_delayed_work {
	struct kthread_work work;
	struct timer_list timer;
};

extern "C" {
void __kthread_init_worker(struct kthread_worker *worker, const char *name, void *key);
int kthread_worker_fn(void *worker_ptr);
struct kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...) __printf(2, 3);
struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char namefmt[], ...)
	__printf(3, 4);
bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work);
bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
				unsigned long delay);
bool kthread_mod_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
			      unsigned long delay);
void kthread_delayed_work_timer_fn(struct timer_list *t);
void kthread_flush_work(struct kthread_work *work);
void kthread_flush_worker(struct kthread_worker *worker);
bool kthread_cancel_work_sync(struct kthread_work *work);
bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *work);
void kthread_destroy_worker(struct kthread_worker *worker);
}

#define kthread_init_worker(worker) __kthread_init_worker((worker), #worker, nullptr)

static inline void kthread_init_work(struct kthread_work *work, kthread_work_func_t fn)
{
	INIT_LIST_HEAD(&work->node);
	work->func = fn;
	work->worker = nullptr;
	work->canceling = 0;
}

static inline void kthread_init_delayed_work(struct kthread_delayed_work *dwork, kthread_work_func_t fn)
{
	kthread_init_work(&dwork->work, fn);
	timer_setup(&dwork->timer, kthread_delayed_work_timer_fn, TIMER_IRQS_OFF);
}
