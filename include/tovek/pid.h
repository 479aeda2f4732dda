/*
 * Process ids: a pid is the id record tasks point at, with one number per
 * pid-namespace level and the tasks that use it as each kind of id.
 */
#pragma once

#include <tovek/list.h>
#include <tovek/pid_namespace.h>
#include <tovek/pid_types.h>
#include <tovek/refcount.h>
#include <tovek/sched.h>
#include <tovek/types.h>

struct file;
struct task_struct;

/* Numbers below this are handed out only before a namespace's first wrap. */
#define RESERVED_PIDS 300

struct upid {
	int nr;
	struct pid_namespace *ns;
};

/*
 * Sized for a level-0 pid; one made at level n carries n more entries of
 * numbers, from its own namespace's cache.
 */
struct pid {
	refcount_t count;
	unsigned int level;
	struct hlist_head tasks[PIDTYPE_MAX];
	struct callback_head rcu;
	struct upid numbers[1];
};
static_assert(sizeof(struct pid) == 72);

extern "C" {
extern struct pid init_struct_pid;
extern int pid_max;
extern int pid_max_min;
extern int pid_max_max;

struct pid *alloc_pid(struct pid_namespace *ns);
void free_pid(struct pid *pid);
void put_pid(struct pid *pid);
struct pid *get_task_pid(struct task_struct *task, enum pid_type type);
struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);
int pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
int pid_vnr(struct pid *pid);
int __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns);
struct pid_namespace *task_active_pid_ns(struct task_struct *task);
struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct pid *find_vpid(int nr);
struct pid *find_get_pid(int nr);
struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns);
struct task_struct *find_task_by_vpid(int nr);
struct task_struct *find_get_task_by_vpid(int nr);
struct pid *find_ge_pid(int nr, struct pid_namespace *ns);
void attach_pid(struct task_struct *task, enum pid_type type);
void detach_pid(struct task_struct *task, enum pid_type type);
void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid);
void transfer_pid(struct task_struct *old, struct task_struct *nw, enum pid_type type);
void disable_pid_allocation(struct pid_namespace *ns);
void pid_idr_init(void);
/*
 * A descriptor and an uninstalled "[pidfd]" file for pid: the descriptor
 * number, or a negative error. fd_install publishes the file.
 */
int pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret);
}

/*
 * Whether pidfd files can be made. PENDING(vfs): anonymous inodes and
 * descriptor tables; until they exist a CLONE_PIDFD fork is refused.
 */
static inline bool pidfd_files_available(void)
{
	return false;
}

/* The namespace the pid was made in: its deepest level. */
static inline struct pid_namespace *ns_of_pid(const struct pid *pid)
{
	return pid ? pid->numbers[pid->level].ns : nullptr;
}

/* Whether the pid is number 1 of the namespace it was made in. */
static inline bool is_child_reaper(const struct pid *pid)
{
	return pid->numbers[pid->level].nr == 1;
}

static inline struct pid *get_pid(struct pid *pid)
{
	if (pid)
		refcount_inc(&pid->count);
	return pid;
}

/* The number of pid in the initial namespace; 0 for none. */
static inline int pid_nr(const struct pid *pid)
{
	return pid ? pid->numbers[0].nr : 0;
}

static inline struct pid *task_pid(struct task_struct *task)
{
	return task->thread_pid;
}

static inline int task_pid_nr(const struct task_struct *tsk)
{
	return tsk->pid;
}

static inline int task_tgid_nr(const struct task_struct *tsk)
{
	return tsk->tgid;
}

static inline int task_pid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
	return __task_pid_nr_ns(tsk, PIDTYPE_PID, ns);
}

static inline int task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
	return __task_pid_nr_ns(tsk, PIDTYPE_TGID, ns);
}

/* The numbers as the current task sees them, in its own namespace. */
static inline int task_pid_vnr(struct task_struct *tsk)
{
	return __task_pid_nr_ns(tsk, PIDTYPE_PID, nullptr);
}

static inline int task_tgid_vnr(struct task_struct *tsk)
{
	return __task_pid_nr_ns(tsk, PIDTYPE_TGID, nullptr);
}

/* Whether some task still uses pid as type; under rcu_read_lock or tasklist_lock. */
static inline bool pid_has_task(struct pid *pid, enum pid_type type)
{
	return pid_task(pid, type) != nullptr;
}
