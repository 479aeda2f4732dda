/*
 * Per-task delay accounting.
 * PENDING(task): delay accounting (task statistics). Until it exists it is
 * off, and no task has a delay record.
 */
#pragma once

struct task_struct;

static inline void delayacct_tsk_init(struct task_struct *) {}
static inline void delayacct_tsk_free(struct task_struct *) {}
