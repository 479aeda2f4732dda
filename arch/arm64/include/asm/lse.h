/*
 * Which form the atomic call sites run: the out-of-line LL/SC routines,
 * which every CPU has, until the alternatives patch each site into its
 * ARMv8.1 LSE sequence on a system whose CPUs all have "LSE atomic
 * instructions" (a system-wide capability, so the patching happens once
 * the boot-time CPUs are up).
 */
#pragma once

#include <asm/alternative.h>
#include <tovek/compiler.h>

/* Lets the assembler accept LSE instructions under -march=armv8-a. */
#define __LSE_PREAMBLE ".arch_extension lse\n"

/* An atomic site: llsc in place, lse (of the same length) where the system has LSE. */
#define ARM64_LSE_ATOMIC_INSN(llsc, lse) ALTERNATIVE(llsc, __LSE_PREAMBLE lse, ARM64_FEAT_LSE_ATOMICS)

/* Whether the sites have been patched to their LSE form. */
static inline bool system_uses_lse_atomics(void)
{
	return alternative_is_applied(ARM64_FEAT_LSE_ATOMICS);
}
