/*
 * Calling a system call from a test through the table, with its
 * arguments in a frame as the entry code would leave them.
 */
#pragma once

#include <asm/ptrace.h>
#include <tovek/syscalls.h>
#include <tovek/types.h>

static inline long ktest_syscall(unsigned int nr, u64 a0 = 0, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0,
				 u64 a5 = 0)
{
	struct pt_regs regs = {};
	const u64 args[] = { a0, a1, a2, a3, a4, a5 };
	for (unsigned int i = 0; i < 6; i++)
		regs.regs[i] = args[i];
	return sys_call_table[nr](&regs);
}
