/* A kernel load whose fault is repaired, for tests that expect an address not to translate. */
#pragma once

#include <asm/extable.h>
#include <tovek/compiler.h>
#include <tovek/types.h>

/* Loads from addr; true (and *value 0) when the load faulted and was repaired. */
static noinline bool ktest_load_faults(unsigned long addr, u64 *value)
{
	u64 val;
	int faulted;

	asm volatile("	mov	%w1, #0\n"
		     "1:	ldr	%0, [%2]\n"
		     "	b	3f\n"
		     "2:	mov	%w1, #1\n"
		     "	mov	%0, #0\n"
		     "3:\n" _ASM_EXTABLE(1b, 2b)
		     : "=&r"(val), "=&r"(faulted)
		     : "r"(addr)
		     : "memory");
	*value = val;
	return faulted;
}
