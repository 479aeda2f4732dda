/*
 * The boot-time choice between the LL/SC routines and the LSE atomic
 * instructions.
 */
#include <asm/lse.h>
#include <asm/sysreg.h>
#include <tovek/init.h>

bool arm64_use_lse_atomics;

/* ID_AA64ISAR0_EL1.Atomic: 2 or more means the ARMv8.1 atomic instructions. */
#define ID_AA64ISAR0_ATOMIC_LSE 2

extern "C" void __init arm64_select_lse_atomics(void)
{
	u64 isar0 = read_sysreg(id_aa64isar0_el1);

	// PENDING: alternatives patch the call sites (all CPUs must have the
	// capability). Only the boot CPU runs, so its answer is the system's.
	arm64_use_lse_atomics = cpuid_field(isar0, ID_AA64ISAR0_EL1_ATOMIC_SHIFT) >=
				ID_AA64ISAR0_ATOMIC_LSE;
}
