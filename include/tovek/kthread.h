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
