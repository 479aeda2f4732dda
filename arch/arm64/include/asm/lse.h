/*
 * Which form the atomic call sites run: the out-of-line LL/SC routines,
 * which every CPU has, or the ARMv8.1 LSE instructions.
 */
#pragma once

#include <tovek/compiler.h>

/* Lets the assembler accept LSE instructions under -march=armv8-a. */
#define __LSE_PREAMBLE ".arch_extension lse\n"

extern "C" {
/*
 * False until the boot CPU's ID registers have been read, so that early
 * code runs the LL/SC routines, which work everywhere; set once, never
 * cleared.
 * PENDING: alternatives patch the call sites (all CPUs must have the
 * capability).
 */
extern bool arm64_use_lse_atomics;

/* Reads ID_AA64ISAR0_EL1.Atomic on the boot CPU and sets the flag. */
void arm64_select_lse_atomics(void);
}

static __always_inline bool system_uses_lse_atomics(void)
{
	return arm64_use_lse_atomics;
}
