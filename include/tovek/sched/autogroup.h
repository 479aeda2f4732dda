/*
 * Scheduler autogroups: one task group per session.
 * PENDING(sched-balance): task groups. Until they exist a group has no
 * autogroup to take or drop.
 */
#pragma once

struct signal_struct;
struct task_struct;

static inline void sched_autogroup_fork(struct signal_struct *) {}
static inline void sched_autogroup_exit(struct signal_struct *) {}
/* A new session's own group. */
static inline void sched_autogroup_create_attach(struct task_struct *) {}
