/*
 * Running a few instructions in user mode from an in-kernel test: the
 * code is copied to a user page and run by a user task (a child of the
 * caller, on the caller's CPU), and the run ends when the task exits (a
 * signal's default action, or exit). Exceptions taken meanwhile go
 * through the real vectors and handlers.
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

/* Runs the program; returns false when the harness itself failed. Sleeps. */
bool el0_run(const struct el0_program *prog, struct el0_result *res);

/* The same for code that needs nothing but x1 (all else zero or default). */
bool el0_run_code(const void *code_start, const void *code_end, u64 x1, struct el0_result *res);

/* The user data page as the kernel sees it (results the program stored). */
u64 *el0_data(void);

/*
 * Several user tasks at once, each a scheduler task: el0_shared_setup
 * copies the code and zeroes the data page of one address space they all
 * share (the harness's pages, so not while el0_run runs). A kernel thread
 * then calls el0_become_user, which starts the program as exec would (no
 * TLS, zeroed FP/SIMD state, the default vector length) and never
 * returns: the thread ends when the program does (a signal's default
 * action). x0-x30 and sp come from prog; code_start, vbar and
 * thread_flags are ignored.
 */
bool el0_shared_setup(const void *code_start, const void *code_end);
__attribute__((noreturn)) void el0_become_user(const struct el0_program *prog);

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

#ifdef __cplusplus
#include <asm/thread_info.h>
#include <tovek/sched.h>
#include <tovek/string.h>

/* The first user address past the data page: nothing is mapped there. */
#define EL0_DATA_END (EL0_DATA_VA + EL0_PAGE_SIZE)

/*
 * The user pages installed, and the task's limit the one of a system
 * call, for the scope of a test of kernel access to user memory.
 */
struct el0_user_pages {
	u64 saved_ttbr0;
	unsigned long saved_limit;

	el0_user_pages()
	{
		saved_ttbr0 = ttbr0_map_user_pages_for_test();
		saved_limit = current_thread_info()->addr_limit;
		current_thread_info()->addr_limit = USER_DS;
	}
	~el0_user_pages()
	{
		current_thread_info()->addr_limit = saved_limit;
		ttbr0_restore_for_test(saved_ttbr0);
	}
	el0_user_pages(const el0_user_pages &) = delete;
	el0_user_pages &operator=(const el0_user_pages &) = delete;

	/* The kernel's view of a user address in the data page. */
	static u8 *kernel_view(unsigned long uaddr)
	{
		return reinterpret_cast<u8 *>(el0_data()) + (uaddr - EL0_DATA_VA);
	}
	static char *user(unsigned long uaddr)
	{
		return reinterpret_cast<char *>(uaddr);
	}
	/* Puts len bytes so that they end at user address end; returns their user address. */
	static const char *put_bytes(const void *bytes, size_t len, unsigned long end = EL0_DATA_END)
	{
		memcpy(kernel_view(end - len), bytes, len);
		return user(end - len);
	}
	/* The same for a text, without its terminator. */
	static const char *put(const char *text, unsigned long end = EL0_DATA_END)
	{
		return put_bytes(text, strlen(text), end);
	}
};
#endif
