/*
 * What task creation and release tell the control groups.
 * PENDING(cgroup): control groups. Until they exist every task belongs
 * to no group, so there is nothing to join, charge or leave.
 */
#pragma once

struct task_struct;

static inline void cgroup_fork(struct task_struct *) {}
/* 0: the groups accept the new task (a pids limit would refuse it here). */
static inline int cgroup_can_fork(struct task_struct *) { return 0; }
static inline void cgroup_cancel_fork(struct task_struct *) {}
static inline void cgroup_post_fork(struct task_struct *) {}
static inline void cgroup_free(struct task_struct *) {}
