/*
 * Process ids: a pid is the id record tasks point at, with the tasks
 * that use it as each kind of id.
 * PENDING(task): pids in full (the id allocator with reuse and pid_max,
 * the hash, pid namespaces, lookups). Until then ids are handed out in
 * order from the initial namespace and never reused.
 */
#pragma once

#include <tovek/list.h>
#include <tovek/pid_types.h>
#include <tovek/refcount.h>
#include <tovek/sched.h>
#include <tovek/types.h>

struct file;
struct task_struct;

/* The namespace accepts new ids while this bit of pid_allocated is set. */
#define PIDNS_ADDING (1U << 31)

struct pid_namespace {
	unsigned int pid_allocated;
	struct task_struct *child_reaper;
	unsigned int level;
};

struct upid {
	int nr;
	struct pid_namespace *ns;
};

struct pid {
	refcount_t count;
	unsigned int level;
	struct hlist_head tasks[PIDTYPE_MAX];
	struct callback_head rcu;
	struct upid numbers[1];
};

extern "C" {
extern struct pid_namespace init_pid_ns;
extern struct pid init_struct_pid;
struct pid *alloc_pid(struct pid_namespace *ns);
void put_pid(struct pid *pid);
void free_pid(struct pid *pid);
void attach_pid(struct task_struct *task, enum pid_type type);
void detach_pid(struct task_struct *task, enum pid_type type);
/*
 * A descriptor and an uninstalled "[pidfd]" file for pid: the descriptor
 * number, or a negative error. fd_install publishes the file.
 */
int pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret);
}

/* The pid namespace the task sees itself in: the one its own pid was made in. */
static inline struct pid_namespace *ns_of_pid(const struct pid *pid)
{
	return pid ? pid->numbers[pid->level].ns : nullptr;
}

static inline struct pid *get_pid(struct pid *pid)
{
	if (pid)
		refcount_inc(&pid->count);
	return pid;
}

/* The global number of pid; 0 for none. */
static inline int pid_nr(const struct pid *pid)
{
	return pid ? pid->numbers[0].nr : 0;
}

static inline struct pid_namespace *task_active_pid_ns(const struct task_struct *tsk)
{
	return ns_of_pid(tsk->thread_pid);
}

/*
 * Look-ups by number in the caller's namespace (kernel/pid_interim_lookups.cpp
 * holds a walk until the id map exists). find_vpid needs rcu_read_lock;
 * find_get_pid returns a reference.
 */
extern "C" {
struct pid *find_vpid(int nr);
struct pid *find_get_pid(int nr);
/* The first task using pid as type, or NULL; under rcu_read_lock or tasklist_lock. */
struct task_struct *pid_task(struct pid *pid, enum pid_type type);
}

static inline bool pid_has_task(struct pid *pid, enum pid_type type)
{
	return pid_task(pid, type) != nullptr;
}

/* The number the caller sees for pid; the initial namespace is the only one yet. */
static inline int pid_vnr(const struct pid *pid)
{
	return pid_nr(pid);
}

static inline int task_pid_vnr(const struct task_struct *tsk)
{
	return pid_vnr(tsk->thread_pid);
}
