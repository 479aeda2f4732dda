/*
 * The task: what the boot path and the scheduler need of it, and the
 * scheduler's entry points.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/compiler.h>
#include <tovek/cpumask.h>
#include <tovek/irq_work.h>
#include <tovek/ipc_task.h>
#include <tovek/list.h>
#include <tovek/mm_types_task.h>
#include <tovek/mutex_types.h>
#include <tovek/nodemask.h>
#include <tovek/pid_types.h>
#include <tovek/rbtree_types.h>
#include <tovek/refcount.h>
#include <tovek/restart_block.h>
#include <tovek/sched/wake_q.h>
#include <tovek/seccomp_types.h>
#include <tovek/seqlock.h>
#include <tovek/signal_types.h>
#include <tovek/spinlock_types.h>
#include <tovek/task_io_accounting.h>
#include <tovek/types.h>
#include <tovek/uidgid.h>
#include <asm/barrier.h>
#include <asm/bitops.h>
#include <asm/memory.h>
#include <asm/processor.h>
#include <asm/thread_info.h>

#define TASK_COMM_LEN 16

/* Task states: the bits of __state. */
#define TSTATE_RUNNING 0x0000u
#define TSTATE_INTERRUPTIBLE 0x0001u
#define TSTATE_UNINTERRUPTIBLE 0x0002u
#define TSTATE_STOPPED 0x0004u
#define TSTATE_TRACED 0x0008u
#define TSTATE_EXIT_DEAD 0x0010u
#define TSTATE_EXIT_ZOMBIE 0x0020u
/* exit_state while a tracer has reaped the task and its real parent is still to be told. */
#define TSTATE_EXIT_TRACE (TSTATE_EXIT_ZOMBIE | TSTATE_EXIT_DEAD)
#define TSTATE_PARKED 0x0040u
#define TSTATE_DEAD 0x0080u
#define TSTATE_WAKEKILL 0x0100u
#define TSTATE_WAKING 0x0200u
#define TSTATE_NOLOAD 0x0400u
#define TSTATE_NEW 0x0800u
/* Waiting for a sleeping spin lock: must never reach schedule in this build. */
#define TASK_RTLOCK_WAIT 0x1000u
#define TSTATE_KILLABLE (TSTATE_WAKEKILL | TSTATE_UNINTERRUPTIBLE)
#define TSTATE_IDLE (TSTATE_UNINTERRUPTIBLE | TSTATE_NOLOAD)
#define TSTATE_NORMAL (TSTATE_INTERRUPTIBLE | TSTATE_UNINTERRUPTIBLE)
#define PF_IDLE 0x00000002
#define PF_EXITING 0x00000004
/* The task is running guest code: its ticks are guest time. */
#define TASKF_VCPU 0x00000010
#define PF_WQ_WORKER 0x00000020
#define PF_FORKNOEXEC 0x00000040
#define PF_SUPERPRIV 0x00000100
#define PF_DUMPCORE 0x00000200
/* Allocating for memory reclaim: may use the reserves, must not recurse into reclaim. */
#define PF_MEMALLOC 0x00000800
/* The creator was over its process limit when this task was made. */
#define PF_NPROC_EXCEEDED 0x00001000
/* Allocation scopes: no file-system calls, no I/O, no movable pages. */
#define PF_NOFREEZE 0x00008000
#define PF_MEMALLOC_NOFS 0x00040000
#define PF_MEMALLOC_NOIO 0x00080000
#define PF_KTHREAD 0x00200000
/* User space may not change the task's CPU affinity. */
#define PF_NO_SETAFFINITY 0x04000000
#define PF_MEMALLOC_NOCMA 0x10000000
#define MAX_RT_PRIO 100
#define STACK_END_MAGIC 0x57ac6e9d
#define MAX_PRIO 140
#define DEFAULT_PRIO 120
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5

#define MAX_NICE 19
#define MIN_NICE -20
#define NICE_TO_PRIO(nice) ((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio) ((prio) - DEFAULT_PRIO)

/* A nice value on the scale of RLIMIT_NICE and of getpriority: 19 is 1, -20 is 40. */
static inline long nice_to_rlimit(long nice)
{
	return MAX_NICE - nice + 1;
}

/* on_rq: queued on a runqueue, or moving between two. */
#define ONRQ_QUEUED 1
#define ONRQ_MIGRATING 2

struct mm_struct;

struct pt_regs;
struct task_struct;
struct cfs_rq;
struct sched_class;
struct task_group;
struct preempt_notifier;
struct set_affinity_pending;

/* Told when the task that registered it is switched out and in again. */
struct preempt_ops {
	void (*sched_in)(struct preempt_notifier *notifier, int cpu);
	void (*sched_out)(struct preempt_notifier *notifier, struct task_struct *next);
};

struct preempt_notifier {
	struct hlist_node link;
	struct preempt_ops *ops;
};

/* A weight scaled by 1024 (nice 0 is 1048576) and its cached inverse (0: not yet computed). */
struct load_weight {
	unsigned long weight;
	u32 inv_weight;
};

struct sched_info {
	unsigned long pcount;        // times run
	unsigned long long run_delay;  // ns spent waiting on a runqueue
	unsigned long long last_arrival;
	unsigned long long last_queued;  // 0 while not waiting
};

/*
 * A task's utilisation estimate: the utilisation at the end of its last
 * activation and a moving average of past ones. UTIL_AVG_UNCHANGED in
 * enqueued: the estimate was taken and util_avg has not moved since.
 */
struct util_est {
	unsigned int enqueued;
	unsigned int ewma;
};
#define UTIL_AVG_UNCHANGED 0x80000000u

/*
 * Geometrically decaying load, runnable and utilisation averages, kept
 * in 1024 ns units; last_update_time 0 means an entity is attached to no
 * queue (new, or between CPUs).
 */
struct sched_avg {
	u64 last_update_time;
	u64 load_sum;
	u64 runnable_sum;
	u32 util_sum;
	u32 period_contrib;
	unsigned long load_avg;
	unsigned long runnable_avg;
	unsigned long util_avg;
	struct util_est util_est;
};

/*
 * A fair-class entity: a task, or a task group's share on one CPU.
 * PENDING(sched-debug): the scheduler statistics.
 */
struct sched_entity {
	struct load_weight load;
	unsigned long runnable_weight;
	struct rb_node run_node;
	struct list_head group_node;
	unsigned int on_rq;
	u64 exec_start;
	u64 sum_exec_runtime;
	u64 vruntime;
	u64 prev_sum_exec_runtime;
	u64 nr_migrations;
	int depth;
	struct sched_entity *parent;
	struct cfs_rq *cfs_rq;   // the queue this entity is queued on
	struct cfs_rq *my_q;     // a group entity's own queue; NULL for a task
	struct sched_avg avg;
};

/* The user/system split last reported for a task or group: it never goes back. */
struct prev_cputime {
	u64 utime __guarded_by(lock);
	u64 stime __guarded_by(lock);
	raw_spinlock_t lock;
};

/* A fatal fault signal sent to a task, kept until the return to user mode. */
struct pending_fault_signal {
	int signo;
	int code;
	unsigned long addr;
};

/*
 * Every schedulable thread, user or kernel, is one task_struct. The
 * thread group shares a signal_struct and (with CLONE_SIGHAND) a
 * sighand_struct; the extension holds the members that grew after the
 * record's layout was settled.
 * PENDING(sched-rt): the real-time and deadline entities and the priority-inheritance state, with their classes.
 * PENDING(numa): the NUMA-balancing members, with NUMA balancing.
 * The task's CPU is thread_info.cpu (task_cpu).
 */
struct task_struct {
	struct thread_info thread_info;
	unsigned int __state;
	void *stack;
	refcount_t usage;
	unsigned int flags;
	unsigned int ptrace;

	/* The scheduler's state. */
	int on_cpu;
	/* The CPU a wake-up chose while the task is queued on a remote wake list. */
	int wake_cpu;
	int on_rq;
	int prio;
	int static_prio;
	int normal_prio;
	unsigned int rt_priority;
	const struct sched_class *sched_class;
	struct sched_entity se;
	struct task_group *sched_task_group;
	struct hlist_head preempt_notifiers;
	unsigned int btrace_seq;
	unsigned int policy;
	int nr_cpus_allowed;
	struct cpumask cpus_mask;
	unsigned short migration_disabled;  // migrate_disable nesting
	unsigned short migration_flags;     // MIGDIS_*
	struct sched_info sched_info;

	/* Link in the list of all thread-group leaders, headed by init_task. */
	struct list_head tasks;
	struct mm_struct *mm;
	/* The address space in use: mm, or the one a kernel thread borrows. */
	struct mm_struct *active_mm;
	struct vmacache vmacache;
	struct task_rss_stat rss_stat;
	int exit_state;
	int exit_code;
	/* Sent to the parent at exit; -1 for a thread that is not its group's leader. */
	int exit_signal;
	int pdeath_signal;
	unsigned long jobctl;
	unsigned int personality;
	unsigned sched_reset_on_fork : 1;
	unsigned sched_contributes_to_load : 1;
	unsigned sched_migrated : 1;
	unsigned sched_remote_wakeup : 1;
	unsigned in_execve : 1;
	unsigned in_iowait : 1;
	unsigned restore_sigmask : 1;
	unsigned no_cgroup_migration : 1;
	unsigned frozen : 1;
	unsigned use_memdelay : 1;
	unsigned in_memstall : 1;
	unsigned in_thrashing : 1;
	/* Set when the task let go of an address space its owner could dump: ptrace checks it after. */
	unsigned user_dumpable : 1;
	/* Flags changed with atomic bit operations; bit 0 is no-new-privileges. */
	unsigned long atomic_flags;
	struct restart_block restart_block;
	int pid;
	int tgid;
	unsigned long stack_canary;
	/* The creator (or who adopted the task) and the one it reports to, its tracer when traced. */
	struct task_struct *real_parent;
	struct task_struct *parent;
	struct list_head children;
	struct list_head sibling;
	struct task_struct *group_leader;
	struct list_head ptraced;
	struct list_head ptrace_entry;
	struct mem_cgroup *active_memcg;
	u64 qv_reserved2;
	struct pid *thread_pid;
	/* Placement uses cpus_ptr: the own mask, or one CPU while pinned. */
	const struct cpumask *cpus_ptr;
	struct task_struct_qv *task_struct_qv;
	struct pid *qv_pgid;
	void *pi_se;
	struct set_affinity_pending *migration_pending;
	struct pid *qv_sid;
	struct list_head thread_group;
	struct list_head thread_node;
	/* Completed when the task lets go of a borrowed address space, or ends. */
	struct completion *vfork_done;
	/* Kernel threads keep their control block here; a user task keeps a user address. */
	void *set_child_tid;
	int *clear_child_tid;
	/* Charged CPU time in ns; gtime is the part of utime spent in a guest. */
	u64 utime, stime, gtime;
	struct prev_cputime prev_cputime;
	/* What this task needs the tick for (tick dependency bits). */
	atomic_t tick_dep_mask;
	unsigned long nvcsw, nivcsw;
	u64 start_time;
	u64 real_start_time;
	unsigned long min_flt, maj_flt;
	struct __call_single_node wake_entry;
	struct mutex futex_exit_mutex;
	unsigned int futex_state;
	const struct cred *ptracer_cred;
	/* Objective and subjective credentials: how others see the task, and how it acts. */
	const struct cred *real_cred;
	const struct cred *cred;
	char comm[TASK_COMM_LEN];
	struct nameidata *nameidata;
	struct sysv_sem sysvsem;
	struct sysv_shm sysvshm;
	unsigned long last_switch_count;
	struct fs_struct *fs __guarded_by(alloc_lock);
	struct files_struct *files __guarded_by(alloc_lock);
	struct nsproxy *nsproxy __guarded_by(alloc_lock);
	struct signal_struct *signal;
	struct sighand_struct *sighand;
	sigset_t blocked, real_blocked, saved_sigmask;
	struct sigpending pending;
	unsigned long sas_ss_sp;
	size_t sas_ss_size;
	unsigned int sas_ss_flags;
	struct callback_head *task_works;
	struct audit_context *audit_context;
	kuid_t loginuid;
	unsigned int sessionid;
	struct seccomp seccomp;
	u32 qv_reserved_parent_exec_id;
	u32 qv_reserved_self_exec_id;
	/* The task lock: mm, files, fs, nsproxy, comm and vfork_done change under it. */
	spinlock_t alloc_lock;
	raw_spinlock_t pi_lock;
	struct wake_q_node wake_q;  // link in the one wake queue that will wake it
	void *journal_info;
	struct bio_list *bio_list;
	struct blk_plug *plug;
	struct reclaim_state *reclaim_state;
	struct backing_dev_info *backing_dev_info;
	struct io_context *io_context;
	unsigned long ptrace_message;
	struct kernel_siginfo *last_siginfo;
	struct task_io_accounting ioac;
	u64 acct_rss_mem1;
	u64 acct_vm_mem1;
	u64 acct_timexpd;
	nodemask_t mems_allowed;
	seqcount_t mems_allowed_seq;
	int cpuset_mem_spread_rotor;
	int cpuset_slab_spread_rotor;
	unsigned int psi_flags;
	struct css_set *cgroups;
	struct list_head cg_list;
	struct robust_list_head *robust_list;
	struct list_head pi_state_list;
	struct futex_pi_state *pi_state_cache;
	struct mempolicy *mempolicy;
	short il_prev;
	/* The node a task forked by this one is allocated on (NUMA_NO_NODE: any). */
	int pref_node_fork;
	struct rseq *rseq;
	u32 rseq_len;
	u32 rseq_sig;
	unsigned long rseq_event_mask;
	/*
	 * Holders that may reach the task under RCU alone keep its record:
	 * one for the task being visible, one for the scheduler until the
	 * switch away from it once dead. At 0 the storage becomes the RCU
	 * head, and usage is dropped after a grace period.
	 */
	union {
		refcount_t rcu_users;
		struct rcu_head rcu;
	};
	struct pipe_inode_info *splice_pipe;
	struct page_frag task_frag;
	struct task_delay_info *delays;
	int nr_dirtied;
	int nr_dirtied_pause;
	unsigned long dirty_paused_when;
	u64 timer_slack_ns;
	u64 default_timer_slack_ns;
	struct request_queue *throttle_queue;
	struct uprobe_task *utask;
	int pagefault_disabled;
	struct task_struct *oom_reaper_list;
	/* The vmalloc area of the stack, and the references that keep the stack. */
	struct vm_struct *stack_vm_area;
	refcount_t stack_refcount;
	void *security;
	struct hlist_node pid_links[PIDTYPE_MAX];
	/*
	 * PENDING(signal): signals. Until signal queues exist a fatal fault
	 * signal sent to the task is kept here, and the return to user mode
	 * acts on it.
	 */
	struct pending_fault_signal pending_signal;
	/* The saved CPU state: last, as it is the architecture's to grow. */
	struct thread_struct thread;
};


static_assert(__builtin_offsetof(struct task_struct, thread_info) == 0);
/* A sleeping lock's owner word keeps three flags in the low bits of the task pointer. */
static_assert(alignof(struct task_struct) >= 8);
static_assert(__builtin_offsetof(struct task_struct, stack) == TSK_STACK);
static_assert(__builtin_offsetof(struct thread_info, flags) == 0);
/* cpu_switch_to saves and loads the switched tasks' registers here. */
static_assert(__builtin_offsetof(struct task_struct, thread.cpu_context) == THREAD_CPU_CONTEXT);

enum cpuhp_state : int;
extern "C" {
extern struct task_struct init_task;
extern char init_stack_area[];
void set_task_stack_end_magic(struct task_struct *tsk);
}

/* The current task lives in SP_EL0 while the CPU runs in the kernel. */
static inline struct task_struct *get_current(void)
{
	unsigned long sp_el0;
	asm("mrs %0, sp_el0" : "=r"(sp_el0));
	return reinterpret_cast<struct task_struct *>(sp_el0);
}
#define current get_current()

/* The new state is seen before any load that decides whether to sleep. */
#define set_current_state(state_value)                  \
	do {                                            \
		WRITE_ONCE(current->__state, (state_value)); \
		smp_mb();                               \
	} while (0)
#define __set_current_state(state_value) WRITE_ONCE(current->__state, (state_value))

static inline struct thread_info *current_thread_info(void)
{
	return &current->thread_info;
}

#define raw_smp_processor_id() (current_thread_info()->cpu)
#define smp_processor_id() raw_smp_processor_id()

static inline int task_nice(const struct task_struct *p)
{
	return PRIO_TO_NICE(p->static_prio);
}

/* Whether the task still has its pid: false once it has been released. */
static inline bool pid_alive(const struct task_struct *p)
{
	return READ_ONCE(p->thread_pid) != nullptr;
}

static inline bool is_idle_task(const struct task_struct *tsk)
{
	return tsk->flags & PF_IDLE;
}

/* Thread flags may be set by other CPUs: every change is atomic. */
static inline void set_ti_thread_flag(struct thread_info *ti, int flag)
{
	set_bit(flag, &ti->flags);
}

static inline void clear_ti_thread_flag(struct thread_info *ti, int flag)
{
	clear_bit(flag, &ti->flags);
}

static inline bool test_and_clear_ti_thread_flag(struct thread_info *ti, int flag)
{
	return test_and_clear_bit(flag, &ti->flags);
}

static inline bool test_ti_thread_flag(const struct thread_info *ti, int flag)
{
	return READ_ONCE(ti->flags) & TF_BIT(flag);
}

#define set_tsk_thread_flag(tsk, flag) set_ti_thread_flag(&(tsk)->thread_info, flag)
#define clear_tsk_thread_flag(tsk, flag) clear_ti_thread_flag(&(tsk)->thread_info, flag)
#define test_tsk_thread_flag(tsk, flag) test_ti_thread_flag(&(tsk)->thread_info, flag)
#define set_thread_flag(flag) set_ti_thread_flag(current_thread_info(), flag)
#define clear_thread_flag(flag) clear_ti_thread_flag(current_thread_info(), flag)
#define test_thread_flag(flag) test_ti_thread_flag(current_thread_info(), flag)
#define test_and_clear_thread_flag(flag) test_and_clear_ti_thread_flag(current_thread_info(), flag)

static inline unsigned long task_stack_page(const struct task_struct *tsk)
{
	return reinterpret_cast<unsigned long>(tsk->stack);
}

static inline unsigned long *end_of_stack(const struct task_struct *tsk)
{
	return static_cast<unsigned long *>(tsk->stack);
}

static inline unsigned int task_cpu(const struct task_struct *p)
{
	return static_cast<unsigned int>(READ_ONCE(p->thread_info.cpu));
}

#define task_is_running(task) (READ_ONCE((task)->__state) == TSTATE_RUNNING)

static inline bool test_tsk_need_resched(const struct task_struct *tsk)
{
	return test_ti_thread_flag(&tsk->thread_info, TF_NEED_RESCHED);
}

static inline bool need_resched(void)
{
	return test_thread_flag(TF_NEED_RESCHED);
}

static inline bool signal_pending(const struct task_struct *p)
{
	return test_ti_thread_flag(&p->thread_info, TF_SIGPENDING);
}

extern "C" bool fatal_signal_pending(struct task_struct *tsk);

/*
 * Must a signal end a sleep in state? Interruptible sleeps end on any
 * signal, killable ones on a kill only.
 */
static inline bool signal_pending_state(unsigned int state, struct task_struct *p)
{
	if (!(state & (TSTATE_INTERRUPTIBLE | TSTATE_WAKEKILL)))
		return false;
	if (!signal_pending(p))
		return false;
	return (state & TSTATE_INTERRUPTIBLE) || fatal_signal_pending(p);
}

/* Functions a sleeping task's stack passes through: skipped when reporting where it sleeps. */
#define __sched __attribute__((section(".sched.text")))

/* Sleeps without a timer: the largest long. */
#define SLEEP_NO_TIMEOUT 0x7fffffffffffffffL
#define MAX_SCHEDULE_TIMEOUT SLEEP_NO_TIMEOUT

extern "C" {
void schedule(void);
void schedule_preempt_disabled(void);
void io_schedule(void);
int io_schedule_prepare(void);
void io_schedule_finish(int token);
long schedule_timeout(long timeout);
long io_schedule_timeout(long timeout);
void __noreturn do_task_dead(void);
/* A new task's first code: ends the switch to it, releasing the runqueue lock prev's __schedule took. */
void schedule_tail(struct task_struct *prev);
/* The explicit rescheduling point of long kernel loops; returns whether it yielded. */
int _cond_resched(void);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
/* Waits until p is off its CPU in match_state (0: any); 0 if it left that state. */
unsigned long wait_task_inactive(struct task_struct *p, unsigned int match_state);
/* Gives the CPU to another runnable task, if there is one. */
void yield(void);
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
void wake_up_new_task(struct task_struct *p);
int sched_fork(unsigned long clone_flags, struct task_struct *p);
/* Makes idle the CPU's idle task and its running task. */
void init_idle(struct task_struct *idle, int cpu);
/* A new idle task for a CPU that is to be brought up. */
struct task_struct *fork_idle(int cpu);
void sched_init(void);
void scheduler_tick(void);
/* Changes p's nice level, whether p sleeps, waits on a runqueue or runs. */
void set_user_nice(struct task_struct *p, long nice);
/* Whether p may go up to nice: its RLIMIT_NICE allows it, or the caller has CAP_SYS_NICE. */
bool can_nice(const struct task_struct *p, int nice);
int idle_cpu(int cpu);
struct task_struct *idle_task(int cpu);
struct task_struct *curr_task(int cpu);
int task_curr(const struct task_struct *p);
bool single_task_running(void);
unsigned int nr_running(void);
unsigned long long nr_context_switches(void);
unsigned int nr_iowait(void);
unsigned int nr_iowait_cpu(int cpu);
int in_sched_functions(unsigned long addr);
void schedule_idle(void);
/* One pass of the idle task's loop: waits with the tick stopped, then schedules. */
void do_idle(void);
/* A CPU's idle loop, entered once it is started; state is the hot-plug state it reports. */
__attribute__((noreturn)) void cpu_startup_entry(enum cpuhp_state state);
void default_idle_call(void);
/* Called by the reschedule IPI's handler. */
void scheduler_ipi(void);
/* Drops lock to reschedule when one is due, and takes it again: 1 if it did. */
int __cond_resched_lock(spinlock_t *lock) __must_hold(lock);
void resched_cpu(int cpu);
void sched_show_task(struct task_struct *p);
void dump_cpu_task(int cpu);
void preempt_notifier_register(struct preempt_notifier *notifier);
void preempt_notifier_unregister(struct preempt_notifier *notifier);
void preempt_notifier_inc(void);
void preempt_notifier_dec(void);
extern int scheduler_running;

/* Affinity and migration. */
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
/* As above, with the AFFCHG_* flags: AFFCHG_CHECK refuses tasks marked PF_NO_SETAFFINITY. */
int __set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask, u32 flags);
/* Applies a mask and moves nothing; p's runqueue lock is held too if p is queued or running. */
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask) __must_hold(p->pi_lock);
/* Pin the current task to its CPU; it may still sleep. Calls nest. */
void migrate_disable(void);
void migrate_enable(void);
int select_fallback_rq(int cpu, struct task_struct *p) __must_hold(p->pi_lock);
void set_task_cpu(struct task_struct *p, unsigned int new_cpu);
bool cpus_share_cache(int this_cpu, int that_cpu);
void kick_process(struct task_struct *p);
void wake_up_if_idle(int cpu);
/* Enqueues the tasks woken for this CPU from others (a list of wake_entry nodes). */
void sched_ttwu_pending(void *arg);
void sched_set_stop_task(int cpu, struct task_struct *stop);
/* CPU hot-plug: a CPU joins and leaves the active set, is emptied and dies. */
int sched_cpu_starting(unsigned int cpu);
int sched_cpu_activate(unsigned int cpu);
int sched_cpu_deactivate(unsigned int cpu);
int sched_cpu_wait_empty(unsigned int cpu);
int sched_cpu_dying(unsigned int cpu);
/* Once the secondary CPUs are up. */
void sched_init_smp(void);
}

#define AFFCHG_CHECK 0x1u
#define AFFCHG_MIGRATE_DISABLE 0x2u
#define AFFCHG_MIGRATE_ENABLE 0x4u
/* A push of the task was asked for while its migration was disabled. */
#define MIGDIS_PUSH 0x1u

static inline bool is_migration_disabled(const struct task_struct *p)
{
	return p->migration_disabled;
}

static inline void preempt_notifier_init(struct preempt_notifier *notifier, struct preempt_ops *ops)
{
	INIT_HLIST_NODE(&notifier->link);
	notifier->ops = ops;
}
#define cond_resched() _cond_resched()
