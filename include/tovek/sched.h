/*
 * The task as the boot path needs it.
 * PENDING: the full task_struct (processes, scheduler, credentials, files).
 */
#pragma once

#include <tovek/types.h>

#define TASK_COMM_LEN 16
#define PF_KTHREAD 0x00200000
#define STACK_END_MAGIC 0x57ac6e9d
#define MAX_PRIO 140
#define DEFAULT_PRIO 120
#define SCHED_NORMAL 0

struct mm_struct;

/* Must stay first in task_struct: assembly finds the flags at offset 0. */
struct thread_info {
	unsigned long flags;
	u64 ttbr0;
	int preempt_count;
	int cpu;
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
	char comm[TASK_COMM_LEN];
};

static_assert(__builtin_offsetof(struct task_struct, thread_info) == 0);
static_assert(__builtin_offsetof(struct thread_info, flags) == 0);

extern "C" {
extern struct task_struct init_task;
extern unsigned long init_stack[];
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

static inline unsigned long *end_of_stack(const struct task_struct *tsk)
{
	return static_cast<unsigned long *>(tsk->stack);
}
