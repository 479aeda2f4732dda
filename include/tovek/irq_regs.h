/*
 * The register frame of the interrupt this CPU is handling, for code
 * (profiling, sysrq) that runs inside a handler and wants the
 * interrupted context.
 */
#pragma once

#include <tovek/percpu.h>

struct pt_regs;

DECLARE_PER_CPU(struct pt_regs *, __irq_regs);

static inline struct pt_regs *get_irq_regs(void)
{
	return __this_cpu_read(__irq_regs);
}

/* Installs new_regs and returns the frame it replaces. */
static inline struct pt_regs *set_irq_regs(struct pt_regs *new_regs)
{
	struct pt_regs *old_regs = __this_cpu_read(__irq_regs);
	__this_cpu_write(__irq_regs, new_regs);
	return old_regs;
}
