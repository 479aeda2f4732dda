/* Kernel address randomisation, decided before start_kernel runs. */
#pragma once

#include <tovek/types.h>

enum kaslr_status {
	KASLR_ENABLED = 0,
	KASLR_DISABLED_CMDLINE = 1,
	KASLR_DISABLED_NO_SEED = 2,
	KASLR_DISABLED_FDT_REMAP = 3,
};

/* The command line used when the device tree gives none. */
#define DEFAULT_CMDLINE "console=ttyAMA0"

extern "C" {
extern u64 module_alloc_base;
extern u16 memstart_offset_seed;
extern int kaslr_status;
u64 kaslr_early_init(phys_addr_t dt_phys);
}

/*
 * Whether a command line turns KASLR off: the first "nokaslr" in it counts,
 * at the start of the line or after a space, whatever follows it.
 */
bool kaslr_disabled_by_cmdline(const char *cmdline);
