/* The root interrupt handlers and the per-CPU interrupt stacks. */
#pragma once

struct pt_regs;

extern "C" {
extern void (*handle_arch_irq)(struct pt_regs *regs);
extern void (*handle_arch_fiq)(struct pt_regs *regs);
int set_handle_irq(void (*handle_irq)(struct pt_regs *));
int set_handle_fiq(void (*handle_fiq)(struct pt_regs *));
void init_IRQ(void);
void call_on_irq_stack(struct pt_regs *regs, void (*func)(struct pt_regs *));
extern unsigned long irq_err_count;
}
