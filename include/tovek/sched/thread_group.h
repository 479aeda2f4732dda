/*
 * Walking a thread group and the process tree: the threads of a group
 * in thread_node order, the group leaders in the all-leaders list, the
 * ids a group shares. Callers hold tasklist_lock or rcu_read_lock.
 */
#pragma once

#include <tovek/list.h>
#include <tovek/pid.h>
#include <tovek/rculist.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>

static inline struct task_struct *next_thread(const struct task_struct *p)
{
	return list_entry_rcu(p->thread_group.next, struct task_struct, thread_group);
}

static inline bool thread_group_empty(const struct task_struct *p)
{
	return list_empty(&p->thread_group);
}

static inline bool same_thread_group(const struct task_struct *a, const struct task_struct *b)
{
	return a->signal == b->signal;
}

#define for_each_thread(p, t) \
	list_for_each_entry_rcu(t, &(p)->signal->thread_head, thread_node)

#define for_each_process(p) \
	for (p = &init_task; (p = list_entry_rcu((p)->tasks.next, struct task_struct, tasks)) != &init_task;)

static inline struct pid *task_pid(const struct task_struct *t)
{
	return t->thread_pid;
}

static inline struct pid *task_tgid(const struct task_struct *t)
{
	return t->signal->pids[PIDTYPE_TGID];
}

static inline struct pid *task_pgrp(const struct task_struct *t)
{
	return t->signal->pids[PIDTYPE_PGID];
}

static inline struct pid *task_session(const struct task_struct *t)
{
	return t->signal->pids[PIDTYPE_SID];
}

/* The first init, whose end is the system's. */
static inline bool is_global_init(const struct task_struct *t)
{
	return t->tgid == 1;
}
