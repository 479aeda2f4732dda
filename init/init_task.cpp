/*
 * The boot task, its thread group and its handler table: the static
 * ancestors every other task is copied from. The boot task runs
 * start_kernel and becomes CPU 0's idle task.
 */
#include <tovek/cred.h>
#include <tovek/mm_types.h>
#include <tovek/nsproxy.h>
#include <tovek/pid.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/string.h>
#include <asm/memory.h>

/*
 * The limits the first task starts with, in RLIMIT_ order; fork_init sets
 * the process and pending-signal limits from the thread limit.
 */
#define INIT_RLIMITS                                                   \
	{                                                              \
		{ RLIM_INFINITY, RLIM_INFINITY }, /* CPU */            \
		{ RLIM_INFINITY, RLIM_INFINITY }, /* FSIZE */          \
		{ RLIM_INFINITY, RLIM_INFINITY }, /* DATA */           \
		{ 8UL << 20, RLIM_INFINITY },     /* STACK */          \
		{ 0, RLIM_INFINITY },             /* CORE */           \
		{ RLIM_INFINITY, RLIM_INFINITY }, /* RSS */            \
		{ 0, 0 },                         /* NPROC */          \
		{ 1024, 4096 },                   /* NOFILE */         \
		{ 8UL << 20, 8UL << 20 },         /* MEMLOCK */        \
		{ RLIM_INFINITY, RLIM_INFINITY }, /* AS */             \
		{ RLIM_INFINITY, RLIM_INFINITY }, /* LOCKS */          \
		{ 0, 0 },                         /* SIGPENDING */     \
		{ 819200, 819200 },               /* MSGQUEUE */       \
		{ 0, 0 },                         /* NICE */           \
		{ 0, 0 },                         /* RTPRIO */         \
		{ RLIM_INFINITY, RLIM_INFINITY }, /* RTTIME */         \
	}
static_assert(RLIMIT_RTTIME == 15 && RLIM_NLIMITS == 16);

extern "C" {

struct task_struct_qv init_task_qv;

struct sighand_struct init_sighand = {
	.count = REFCOUNT_INIT(1),
	.action = {},
	.siglock = __SPIN_LOCK_UNLOCKED(init_sighand.siglock),
	.signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
};

struct signal_struct init_signals = {
	.sigcnt = REFCOUNT_INIT(1),
	.live = ATOMIC_INIT(1),
	.nr_threads = 1,
	.thread_head = LIST_HEAD_INIT(init_task.thread_node),
	.wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
	.curr_target = &init_task,
	.shared_pending = { LIST_HEAD_INIT(init_signals.shared_pending.list), {} },
	.multiprocess = HLIST_HEAD_INIT,
	.posix_timers = LIST_HEAD_INIT(init_signals.posix_timers),
	.stats_lock = __SEQLOCK_UNLOCKED(init_signals.stats_lock),
	.rlim = INIT_RLIMITS,
	.cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
	.pids = { &init_struct_pid, &init_struct_pid, &init_struct_pid, &init_struct_pid },
	.exec_update_lock = __RWSEM_INITIALIZER(init_signals.exec_update_lock),
};

struct task_struct init_task = {
	// The boot task may use kernel addresses in the user-access routines.
	// The preempt word's upper half is the inverse need-resched flag: nothing due.
	.thread_info = { .flags = 0, .addr_limit = KERNEL_DS, .preempt_count = 1ULL << 32, .cpu = 0 },
	.__state = 0,
	.stack = nullptr, // set by the boot code: it depends on where the image runs
	.usage = REFCOUNT_INIT(2),
	.flags = PF_KTHREAD,
	.prio = DEFAULT_PRIO,
	.static_prio = DEFAULT_PRIO,
	.normal_prio = DEFAULT_PRIO,
	.policy = SCHED_NORMAL,
	.tasks = LIST_HEAD_INIT(init_task.tasks),
	.mm = nullptr,
	.active_mm = &init_mm,
	.real_parent = &init_task,
	.parent = &init_task,
	.children = LIST_HEAD_INIT(init_task.children),
	.sibling = LIST_HEAD_INIT(init_task.sibling),
	.group_leader = &init_task,
	.ptraced = LIST_HEAD_INIT(init_task.ptraced),
	.ptrace_entry = LIST_HEAD_INIT(init_task.ptrace_entry),
	.thread_pid = &init_struct_pid,
	.task_struct_qv = &init_task_qv,
	.thread_group = LIST_HEAD_INIT(init_task.thread_group),
	.thread_node = LIST_HEAD_INIT(init_signals.thread_head),
	.real_cred = &init_cred,
	.cred = &init_cred,
	.comm = "swapper",
	.fs = nullptr,
	.files = nullptr,
	.nsproxy = &init_nsproxy,
	.signal = &init_signals,
	.sighand = &init_sighand,
	.pending = { LIST_HEAD_INIT(init_task.pending.list), {} },
	.alloc_lock = __SPIN_LOCK_UNLOCKED(init_task.alloc_lock),
	.pi_lock = __RAW_SPIN_LOCK_UNLOCKED(init_task.pi_lock),
	.pi_state_list = LIST_HEAD_INIT(init_task.pi_state_list),
	.pref_node_fork = -1,
	.rcu_users = REFCOUNT_INIT(2),
	.nr_dirtied_pause = 2,
	.timer_slack_ns = 50000,
	.default_timer_slack_ns = 50000,
	.stack_refcount = REFCOUNT_INIT(1),
	.pending_signal = {},
	.thread = {},
};

void set_task_stack_end_magic(struct task_struct *tsk)
{
	*end_of_stack(tsk) = STACK_END_MAGIC;
}

}
