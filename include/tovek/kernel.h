/* Formatting, panic and the odds and ends most files need. */
#pragma once

#include <tovek/compiler.h>
#include <tovek/printk.h>
#include <tovek/sprintf.h>
#include <stdarg.h>

struct pt_regs;

extern "C" {
void panic(const char *fmt, ...) __printf(1, 2) __noreturn;
void nmi_panic(struct pt_regs *regs, const char *msg);
extern int panic_timeout;
extern int panic_on_oops;

/* Oops reports: bracketing, console takeover and the end-of-report marker. */
extern int oops_in_progress;
void oops_enter(void);
void oops_exit(void);
void print_oops_end_marker(void);
void bust_spinlocks(int yes);

/* Taint: one bit per event that makes later reports less trustworthy. */
#define TAINT_FLAGS_COUNT 32
#define LOCKDEP_STILL_OK 0
#define LOCKDEP_NOW_UNRELIABLE 1
extern unsigned long tainted_mask;
struct taint_flag {
	char c_true;	// printed when the bit is set
	char c_false;	// and when it is clear
	bool module;	// also recorded per module
};
extern const struct taint_flag taint_flags[TAINT_FLAGS_COUNT];
void add_taint(unsigned flag, int lockdep_ok);
int test_taint(unsigned flag);
unsigned long get_taint(void);
const char *print_tainted(void);

/* Stack-protector failure: the canary of the caller's frame was overwritten. */
void __stack_chk_fail(void) __noreturn;

/* The current task's stack, with the header line of dump_stack_print_info. */
void dump_stack(void);
extern char dump_stack_arch_desc_str[128];
void dump_stack_set_arch_desc(const char *fmt, ...) __printf(1, 2);

/* The memory summary of out-of-memory, panic and SysRq reports. */
typedef struct nodemask nodemask_t;
void show_mem(unsigned int filter, nodemask_t *nodemask);

/* Restart without the orderly shutdown: for a machine that must not go on. */
void emergency_restart(void);

void machine_power_off(void) __noreturn;
void machine_restart(const char *cmd) __noreturn;
void machine_halt(void) __noreturn;
}
