/*
 * The records a thread group shares: signal_struct (process-wide state,
 * one per group) and sighand_struct (the 64 handler slots and the lock of
 * all signal state, shared with CLONE_SIGHAND).
 */
#pragma once

#include <tovek/hrtimer.h>
#include <tovek/mutex_types.h>
#include <tovek/posix-timers.h>
#include <tovek/rwsem.h>
#include <tovek/sched.h>
#include <tovek/seqlock.h>
#include <tovek/signal_types.h>
#include <tovek/spinlock.h>
#include <tovek/task_io_accounting.h>
#include <tovek/wait.h>
#include <uapi/tovek/resource.h>

/* Group flags: the flags of signal_struct. */
#define SGF_STOPPED 0x00000001        // stopped by job control
#define SGF_CONTINUED 0x00000002      // continued since the last report
#define SGF_GROUP_EXIT 0x00000004     // a group exit is in progress
#define SGF_GROUP_COREDUMP 0x00000008 // a group core dump is in progress
#define SGF_CLD_STOPPED 0x00000010    // the parent is yet to hear of the stop
#define SGF_CLD_CONTINUED 0x00000020  // the parent is yet to hear of the continue
#define SGF_UNKILLABLE 0x00000040     // a pid namespace's init: signals from inside do not kill it

struct sighand_struct {
	refcount_t count;
	/* Guarded by siglock; the array is read under it by every sender and the delivery path. */
	struct k_sigaction action[_NSIG];
	spinlock_t siglock;
	wait_queue_head_t signalfd_wqh;
};

/* The interval timers of the virtual and profiling clocks. */
struct cpu_itimer {
	u64 expires;
	u64 incr;
};

/* The group's CPU time, summed lock-free while its CPU-time timers run. */
struct thread_group_cputimer {
	atomic64_t utime;
	atomic64_t stime;
	atomic64_t sum_exec_runtime;
};

/* Sums for BSD process accounting. */
struct pacct_struct {
	int ac_flag;
	long ac_exitcode;
	unsigned long ac_mem;
	u64 ac_utime, ac_stime;
	unsigned long ac_minflt, ac_majflt;
};
static_assert(sizeof(struct pacct_struct) == 56);

struct signal_struct {
	refcount_t sigcnt;
	atomic_t live;
	int nr_threads;
	struct list_head thread_head;
	wait_queue_head_t wait_chldexit;
	struct task_struct *curr_target;
	struct sigpending shared_pending;
	/* The forks in progress in this group; each collects the group signals sent meanwhile. */
	struct hlist_head multiprocess;
	int group_exit_code;
	int notify_count;
	struct task_struct *group_exit_task;
	int group_stop_count;
	unsigned int flags;
	unsigned int is_child_subreaper : 1;
	unsigned int has_child_subreaper : 1;
	int posix_timer_id;
	struct list_head posix_timers;
	struct hrtimer real_timer;
	ktime_t it_real_incr;
	struct cpu_itimer it[2];
	struct thread_group_cputimer cputimer;
	atomic_t tick_dep_mask;
	struct posix_cputimers posix_cputimers;
	struct pid *tty_old_pgrp;
	int leader;
	struct tty_struct *tty;
	struct autogroup *autogroup;
	seqlock_t stats_lock;
	u64 utime, stime, cutime, cstime;
	u64 gtime, cgtime;
	struct prev_cputime prev_cputime;
	unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
	unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
	unsigned long inblock, oublock, cinblock, coublock;
	unsigned long maxrss, cmaxrss;
	struct task_io_accounting ioac;
	unsigned long long sum_sched_runtime;
	struct rlimit rlim[RLIM_NLIMITS];
	struct pacct_struct pacct;
	struct taskstats *stats;
	unsigned int audit_tty;
	struct tty_audit_buf *tty_audit_buf;
	bool oom_flag_origin;
	short oom_score_adj;
	short oom_score_adj_min;
	struct mm_struct *oom_mm;
	/* Serialises credential changes against ptrace and exec. */
	struct mutex cred_guard_mutex;
	struct pid *pids[PIDTYPE_MAX];
	/* Held for writing while exec replaces the address space. */
	struct rw_semaphore exec_update_lock;
};

/*
 * A fork in progress, on the forking task's stack: signals sent to the
 * whole process group or session meanwhile are added to signal, so that
 * the child gets them too.
 */
struct multiprocess_signals {
	sigset_t signal;
	struct hlist_node node;
};

extern "C" {
extern struct signal_struct init_signals;
extern struct sighand_struct init_sighand;
/* The task list's lock: written with interrupts off, innermost but for siglock and the id locks. */
extern rwlock_t tasklist_lock;
extern int max_threads;
extern int nr_threads __guarded_by(tasklist_lock);
extern unsigned long total_forks __guarded_by(tasklist_lock);
int nr_processes(void);
/* Whether the process group loses its last link to a parent in the session outside it. */
bool will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored_task)
	__must_hold_shared(tasklist_lock);
/* Wakes a process group with stopped members that tsk's exit or reparenting orphans. */
void kill_orphaned_pgrp(struct task_struct *tsk, struct task_struct *parent) __must_hold_shared(tasklist_lock);
void __cleanup_sighand(struct sighand_struct *sighand);
/* The task's handler table, locked with interrupts saved in flags; NULL once the task has none. */
struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags);
/* Marks a signal pending and wakes the task from an interruptible sleep or one of state's. */
void signal_wake_up_state(struct task_struct *t, unsigned int state);
/* The handler of a group's real-time interval timer (ITIMER_REAL). */
enum hrtimer_restart it_real_fn(struct hrtimer *timer);
}

static inline unsigned long task_rlimit(const struct task_struct *task, unsigned int limit)
{
	return READ_ONCE(task->signal->rlim[limit].rlim_cur);
}

static inline unsigned long rlimit(unsigned int limit)
{
	return task_rlimit(current, limit);
}

static inline bool thread_group_leader(const struct task_struct *p)
{
	return p->exit_signal >= 0;
}

extern "C" {
/* Whether no other task, thread or process, shares the caller's address space. */
bool current_is_single_threaded(void);
}
