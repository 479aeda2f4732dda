/* The architecture's per-task state kept outside the exception frame. */
#pragma once

#include <asm/memory.h>
#include <tovek/const.h>
#include <tovek/types.h>

struct thread_struct {
	/* The last fault reported to user space (address and ESR). */
	unsigned long fault_address;
	unsigned long fault_code;
};

#define TASK_SIZE_64 (_AC(1, UL) << 48)

/* The spin-wait hint: lets another hardware thread of this core run. */
static inline void cpu_relax(void)
{
	asm volatile("yield" : : : "memory");
}

/* A task's user-mode frame sits at the top of its kernel stack. */
#define task_pt_regs(p) \
	(reinterpret_cast<struct pt_regs *>(task_stack_page(p) + THREAD_SIZE) - 1)
#define current_pt_regs() task_pt_regs(current)

struct pt_regs;

extern "C" {
/* The register dump of every crash report, and the same with a call trace. */
void __show_regs(struct pt_regs *regs);
void show_regs(struct pt_regs *regs);
}
