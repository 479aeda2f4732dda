/*
 * Creating, referencing and freeing tasks.
 */
#pragma once

#include <tovek/posix-timers.h>
#include <tovek/sched.h>
#include <tovek/spinlock.h>
#include <tovek/timer.h>
#include <uapi/tovek/sched.h>

struct completion;
struct mm_struct;
struct pid;


/*
 * Members added after the record's layout was settled: the CPU-time
 * timers, the exec generations and the Tasks-RCU reader state. Allocated
 * with the task on its node and freed with it.
 */
struct task_struct_qv {
	struct posix_cputimers posix_cputimers;
	u32 qv_reserved_vtime_cpu;
	/* The exec generation of the parent at fork, and this task's own. */
	u64 parent_exec_id;
	u64 self_exec_id;
	struct capture_control *capture_control;
	struct task_struct *task_struct;
	int trc_reader_nesting;
	int trc_ipi_to_cpu;
	union {
		struct {
			u8 blocked;
			u8 need_qs;
			u8 exp_hint;
			u8 pad;
		} b;
		u32 s;
	} trc_reader_special;
	bool trc_reader_checked;
	struct list_head trc_holdout_list;
	struct kunit *kunit_test;
	struct timer_list oom_reaper_timer;
};

extern "C" {
/* Forks a kernel thread running fn(arg); its pid, or a negative error. */
pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
/* The kernel's fork: the child's thread id as the caller sees it, or a negative error. */
long _do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
	      int *parent_tidptr, int *child_tidptr, unsigned long tls);
int ksys_unshare(unsigned long unshare_flags);
/* 0: go on with the next sibling; positive: descend into the task; negative: stop. */
typedef int (*proc_visitor)(struct task_struct *p, void *data);
/* Calls visitor for the descendants of top's group, under the task-list lock: it must not sleep. */
void walk_process_tree(struct task_struct *top, proc_visitor visitor, void *data);
/* A visitor that marks p and its subtree as having a subreaper above them (data unused). */
int propagate_has_child_subreaper(struct task_struct *p, void *data);
struct files_struct;
/* A private copy of the caller's descriptor table in *new_fdp when CLONE_FILES asks and it is shared. */
int unshare_fd(unsigned long flags, unsigned int max_fds, struct files_struct **new_fdp);
/* Makes the caller's table private; the old one, to drop later, in *displaced (NULL when none). */
int unshare_files(struct files_struct **displaced);
long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size, int *parent_tidptr,
	     int *child_tidptr);
/*
 * The same, but the new task is returned not yet woken (wake_up_new_task
 * starts it), or an error pointer. fn must not return: a kernel thread
 * ends with do_exit.
 */
struct task_struct *create_kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
void __put_task_struct(struct task_struct *tsk);
void free_task(struct task_struct *tsk);

/*
 * A new task copied from current, sharing or copying each resource as
 * clone_flags say; linked into the task tree but not yet woken. For a
 * kernel thread stack_start and stack_size are its function and argument.
 * pid is the pid to use instead of a new one (only init_struct_pid, for
 * idle tasks), node the node of the record and stack (NUMA_NO_NODE: any).
 */
struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
				 unsigned long stack_size, int *parent_tidptr, int *child_tidptr,
				 struct pid *pid, int trace, unsigned long tls, int node);
/* A copy of init_mm for the first user process. */
struct mm_struct *copy_init_mm(void);
void fork_init(void);
void proc_caches_init(void);
/* The system thread limit for a machine with nr_pages pages of RAM. */
int max_threads_for(u64 nr_pages);

/* The duplication step of a fork: the record, its extension and a new stack. */
struct task_struct *dup_task_struct(struct task_struct *orig, int node);
bool dup_qv_task_struct(struct task_struct *tsk, struct task_struct *orig, int node);
void free_signal_struct(struct signal_struct *sig);

/* Kernel stacks. */
int alloc_thread_stack_node(struct task_struct *tsk, int node);
/* Adds (+1) or removes (-1) the stack in the kernel-stack statistics. */
void account_kernel_stack(struct task_struct *tsk, int account);
void exit_task_stack_account(struct task_struct *tsk);
/* A counted reference that keeps the stack of tsk, or NULL when it is gone. */
void *try_get_task_stack(struct task_struct *tsk);
void put_task_stack(struct task_struct *tsk);
/* Frees the two stacks a CPU keeps for reuse; the teardown of its hot-plug state. */
int free_vm_stack_cache(unsigned int cpu);
/*
 * Drops one of the task's RCU users; the last drop frees the record only
 * after a grace period, so that readers under rcu_read_lock alone (an
 * rcuwait's waker, a look at another CPU's running task) never see it
 * freed.
 */
void put_task_struct_rcu_user(struct task_struct *task);

/* Ending tasks. do_exit's code is a wait status: (code & 0xff) << 8, or a signal number. */
void __noreturn do_exit(long code);
/* Ends every thread of the current group with one status, then the caller. */
void __noreturn do_group_exit(int exit_code);
/* Completes comp (when given) and exits: the last act of a kernel thread. */
void __noreturn complete_and_exit(struct completion *comp, long code);
/* The final unlink of a dead task, by whoever reaped it. */
void release_task(struct task_struct *p);
/* Wakes the waiters of parent's group, with the child as the key their filters test. */
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);
/* The pid's thread group has ended: no task, or a zombie or dead one with no other thread. */
bool thread_group_exited(struct pid *pid);
/* The exiting owner of mm hands it to another task using it. */
void mm_update_next_owner(struct mm_struct *mm);
bool is_current_pgrp_orphaned(void);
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

/* The task lock: guards mm, files, fs, nsproxy, comm and vfork_done. */
static inline void task_lock(struct task_struct *p) __acquires(p->alloc_lock)
{
	spin_lock(&p->alloc_lock);
}

static inline void task_unlock(struct task_struct *p) __releases(p->alloc_lock)
{
	spin_unlock(&p->alloc_lock);
}
