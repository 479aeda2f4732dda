/*
 * The task as the boot path needs it.
 * PENDING: the full task_struct (processes, scheduler, credentials, files).
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/types.h>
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
#define TSTATE_PARKED 0x0040u
#define TSTATE_DEAD 0x0080u
#define TSTATE_WAKEKILL 0x0100u
#define TSTATE_WAKING 0x0200u
#define TSTATE_NOLOAD 0x0400u
#define TSTATE_NEW 0x0800u
#define TSTATE_KILLABLE (TSTATE_WAKEKILL | TSTATE_UNINTERRUPTIBLE)
#define TSTATE_IDLE (TSTATE_UNINTERRUPTIBLE | TSTATE_NOLOAD)
#define TSTATE_NORMAL (TSTATE_INTERRUPTIBLE | TSTATE_UNINTERRUPTIBLE)
#define PF_IDLE 0x00000002
#define PF_EXITING 0x00000004
#define PF_KWORKER 0x00000020
#define PF_DUMPCORE 0x00000200
/* Allocating for memory reclaim: may use the reserves, must not recurse into reclaim. */
#define PF_MEMALLOC 0x00000800
/* Allocation scopes: no file-system calls, no I/O, no movable pages. */
#define PF_MEMALLOC_NOFS 0x00040000
#define PF_MEMALLOC_NOIO 0x00080000
#define PF_KTHREAD 0x00200000
#define PF_MEMALLOC_NOCMA 0x10000000
#define MAX_RT_PRIO 100
#define STACK_END_MAGIC 0x57ac6e9d
#define MAX_PRIO 140
#define DEFAULT_PRIO 120
#define SCHED_NORMAL 0

struct mm_struct;

struct pt_regs;
struct task_struct;

/*
 * PENDING: processes (exit, wait, reaping). Until a task can be switched
 * away from, a task that exits leaves through this hook when it has one:
 * only the in-kernel user-mode test harness sets it.
 */
typedef void (*task_exit_hook_t)(struct task_struct *tsk, long code);

/*
 * PENDING: signals. Until signal queues exist a fatal fault signal sent to
 * a task is kept here, and the return to user mode acts on it.
 */
struct pending_fault_signal {
	int signo;
	int code;
	unsigned long addr;
};

struct task_struct {
	struct thread_info thread_info;
	unsigned int __state;
	void *stack;
	unsigned int flags;
	int prio;
	int static_prio;
	int normal_prio;
	unsigned int policy;
	struct mm_struct *mm;
	struct mm_struct *active_mm;
	unsigned long stack_canary;
	int pid;
	/* Flags changed with atomic bit operations, e.g. the task's speculation controls. */
	unsigned long atomic_flags;
	char comm[TASK_COMM_LEN];
	struct pending_fault_signal pending_signal;
	task_exit_hook_t exit_hook;
	struct thread_struct thread;
};

static_assert(__builtin_offsetof(struct task_struct, thread_info) == 0);
static_assert(__builtin_offsetof(struct task_struct, stack) == TSK_STACK);
static_assert(__builtin_offsetof(struct thread_info, flags) == 0);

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

/*
 * The explicit rescheduling point of long kernel loops; returns whether it
 * yielded. PENDING: the scheduler. With no other task to run, there is
 * nothing to yield to.
 */
static inline int _cond_resched(void)
{
	return 0;
}
#define cond_resched() _cond_resched()
