/*
 * Task work: callbacks queued on a task that the task runs itself, on its
 * way back to user mode or at exit.
 */
#pragma once

#include <tovek/types.h>

struct task_struct;

typedef void (*task_work_func_t)(struct callback_head *work);

/* How the task hears of new work. */
enum task_work_notify_mode {
	TWA_NONE = 0,   // not at all: it runs the work when it next looks
	TWA_RESUME = 1, // on its next return to user mode
	TWA_SIGNAL = 2, // as for a signal: interruptible sleeps end
};

static inline void init_task_work(struct callback_head *work, task_work_func_t func)
{
	work->func = func;
}

extern "C" {
/* 0, or -ESRCH when the task has run its last task work. Never sleeps. */
int task_work_add(struct task_struct *task, struct callback_head *work, enum task_work_notify_mode notify);
/* Unqueues the most recently added work with func; NULL when none is queued. */
struct callback_head *task_work_cancel(struct task_struct *task, task_work_func_t func);
/* Runs the current task's work until none is left; once it is exiting, closes the queue. */
void task_work_run(void);
}
