/*
 * The boot-time choice between the CRC32 instructions and the table-driven
 * routines for crc32_le and __crc32c_le.
 */
#include <asm/sysreg.h>
#include <tovek/init.h>

extern "C" {
/*
 * Read by crc32.S on every call. False until the boot CPU's ID registers
 * have been read, so that early callers take the tables, which work
 * everywhere; set once, never cleared.
 * PENDING: alternatives turn the branch to the tables into a no-op
 * instead (all CPUs must have the instructions).
 */
bool arm64_use_crc32_insns;
}

static int __init arm64_select_crc32(void)
{
	u64 isar0 = read_sysreg(id_aa64isar0_el1);

	// Only the boot CPU runs, so its answer is the system's.
	arm64_use_crc32_insns = cpuid_field(isar0, ID_AA64ISAR0_EL1_CRC32_SHIFT) != 0;
	return 0;
}
early_initcall(arm64_select_crc32);
