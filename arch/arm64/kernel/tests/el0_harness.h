/*
 * Running a few instructions in user mode from an in-kernel test: the
 * code is copied to a user page, run as a user task with its own kernel
 * stack, and the run ends when the task exits (a signal's default action).
 * Exceptions taken meanwhile go through the real vectors and handlers.
 */
#pragma once

#include <tovek/types.h>

#define EL0_CODE_VA 0x400000UL
#define EL0_DATA_VA 0x410000UL
#define EL0_PAGE_SIZE 0x10000UL

struct el0_program {
	const void *code_start, *code_end; // instructions, position-independent
	u64 regs[31];			   // x0-x30 at the first instruction
	u64 sp;				   // SP_EL0; 0: the middle of the data page
	u64 tpidr_el0, tpidrro_el0;
	unsigned long vbar;		   // vector base while running; 0: vectors
	unsigned long thread_flags;	   // the task's flags at the first return
};

struct el0_result {
	long exit_code;
	int signo, code;
	unsigned long addr;
	unsigned long thread_flags; // the task's flags when it ended
};

/* Runs the program; returns false when the harness itself failed. */
bool el0_run(const struct el0_program *prog, struct el0_result *res);

/* The same for code that needs nothing but x1 (all else zero or default). */
bool el0_run_code(const void *code_start, const void *code_end, u64 x1, struct el0_result *res);

/* The user data page as the kernel sees it (results the program stored). */
u64 *el0_data(void);

/*
 * Maps a 64 KB device page for EL1 only at a low address through the
 * harness's TTBR0 tables and installs them; for tests that end the boot.
 */
void ttbr0_map_device_for_test(unsigned long va, phys_addr_t pa);

/*
 * For tests of kernel access to user memory: installs the harness's
 * TTBR0 tables with the data page at EL0_DATA_VA (zeroed, read-write,
 * the kernel's view is el0_data()) and the code page at EL0_CODE_VA
 * (read-only); the page after the data page stays unmapped. Returns the
 * TTBR0 value to give back to ttbr0_restore_for_test.
 */
u64 ttbr0_map_user_pages_for_test(void);
void ttbr0_restore_for_test(u64 saved_ttbr0);
