/*
 * Creating, referencing and freeing tasks.
 */
#pragma once

#include <tovek/sched.h>
#include <uapi/tovek/sched.h>

extern "C" {
/* Forks a kernel thread running fn(arg); its pid, or a negative error. */
int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
/*
 * The same, but the new task is returned not yet woken (wake_up_new_task
 * starts it), or an error pointer. fn must not return: a kernel thread
 * ends with do_exit.
 */
struct task_struct *create_kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
void __put_task_struct(struct task_struct *tsk);
void free_task(struct task_struct *tsk);
/*
 * Drops one of the task's RCU users; the last drop frees the record only
 * after a grace period, so that readers under rcu_read_lock alone (an
 * rcuwait's waker, a look at another CPU's running task) never see it
 * freed.
 */
void put_task_struct_rcu_user(struct task_struct *task);
}

static inline struct task_struct *get_task_struct(struct task_struct *t)
{
	refcount_inc(&t->usage);
	return t;
}

static inline void put_task_struct(struct task_struct *t)
{
	if (refcount_dec_and_test(&t->usage))
		__put_task_struct(t);
}
