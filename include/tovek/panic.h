/*
 * What steers a panic and an oops: the CPU that owns a panic, the knobs
 * set from the command line, the blink hook and the pause between oopses.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/kernel.h>

struct atomic_notifier_head;

#define PANIC_CPU_INVALID (-1)

/* Bits of panic_print: extra reports a panic prints before it waits. */
#define PANIC_PRINT_TASK_INFO 0x00000001
#define PANIC_PRINT_MEM_INFO 0x00000002
#define PANIC_PRINT_TIMER_INFO 0x00000004
#define PANIC_PRINT_LOCK_INFO 0x00000008
#define PANIC_PRINT_FTRACE_INFO 0x00000010
#define PANIC_PRINT_ALL_PRINTK_MSG 0x00000020

/* The taint bits that exist: bits 0 to 31. */
#define TAINT_FLAGS_MAX ((1UL << TAINT_FLAGS_COUNT) - 1)

extern "C" {
extern atomic_t panic_cpu;
extern int panic_on_warn;
extern unsigned long panic_print;
extern unsigned long panic_on_taint;
extern bool panic_on_taint_nousertaint;
extern bool crash_kexec_post_notifiers;
extern int pause_on_oops;
extern long (*panic_blink)(int state);
/* Set at the end of a panic: nothing more is printed. */
extern int suppress_printk;
/* Run by a panic with the message text as data. */
extern struct atomic_notifier_head panic_notifier_list;

void panic_smp_self_stop(void) __noreturn;
void nmi_panic_self_stop(struct pt_regs *regs) __noreturn;
int oops_may_print(void);

/* Early options: 0, or -EINVAL for a malformed value (NULL: no value). */
int oops_setup(char *s);
int panic_on_taint_setup(char *s);
}
