/*
 * The stacks a frame record may lie on, and the unwinder's state. Kernel
 * stacks are 64 KB on 128 KB boundaries; each CPU also has a 64 KB IRQ
 * stack and a 4 KB overflow stack.
 */
#pragma once

#include <asm/memory.h>

#define IRQ_STACK_SIZE THREAD_SIZE
#define OVERFLOW_STACK_SIZE 4096

#ifndef __ASSEMBLY__
#include <tovek/percpu.h>
#include <tovek/sched.h>
#include <tovek/types.h>

struct task_struct;
struct pt_regs;

DECLARE_PER_CPU(unsigned long *, irq_stack_ptr);
DECLARE_PER_CPU(unsigned long[OVERFLOW_STACK_SIZE / sizeof(long)], overflow_stack);

struct stackframe {
	unsigned long fp;
	unsigned long pc;
	int graph;
};

struct stack_trace {
	unsigned int nr_entries, max_entries;
	unsigned long *entries;
	int skip;
};

extern "C" {
int unwind_frame(struct task_struct *tsk, struct stackframe *frame);
void walk_stackframe(struct task_struct *tsk, struct stackframe *frame,
		     int (*fn)(struct stackframe *, void *), void *data);
void save_stack_trace(struct stack_trace *trace);
void save_stack_trace_tsk(struct task_struct *tsk, struct stack_trace *trace);
void save_stack_trace_regs(struct pt_regs *regs, struct stack_trace *trace);
unsigned long profile_pc(struct pt_regs *regs);
void dump_backtrace(struct pt_regs *regs, struct task_struct *tsk);
void show_stack(struct task_struct *tsk, unsigned long *sp);
}

static inline bool on_stack(unsigned long sp, unsigned long low, unsigned long size)
{
	return low && sp >= low && sp < low + size;
}

static inline bool on_task_stack(const struct task_struct *tsk, unsigned long sp)
{
	return on_stack(sp, task_stack_page(tsk), THREAD_SIZE);
}

/* This CPU's IRQ stack. */
static inline bool on_irq_stack(unsigned long sp)
{
	return on_stack(sp, reinterpret_cast<unsigned long>(__this_cpu_read(irq_stack_ptr)),
			IRQ_STACK_SIZE);
}

/* This CPU's overflow stack. */
static inline bool on_overflow_stack(unsigned long sp)
{
	return on_stack(sp, reinterpret_cast<unsigned long>(this_cpu_ptr(&overflow_stack)),
			OVERFLOW_STACK_SIZE);
}
#endif
