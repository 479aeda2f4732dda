/* Boot-protocol values shared by the boot path and its readers. */
#pragma once

#define BOOT_CPU_MODE_EL1 0xe11
#define BOOT_CPU_MODE_EL2 0xe12

/* A secondary CPU's boot status: refused and waiting to be killed, stuck, or a reason to panic. */
#define CPU_KILL_ME 1
#define CPU_PANIC_KERNEL 3
#define CPU_STUCK_IN_KERNEL (1 << 1)
#define CPU_STUCK_REASON_52_BIT_VA (1 << 8)
#define CPU_STUCK_REASON_NO_GRAN (1 << 9)
#define CPU_STUCK_NO_GRANULE (CPU_STUCK_IN_KERNEL | CPU_STUCK_REASON_NO_GRAN)

/* EL2 stub hypercall functions and its error answer. */
#define HVC_SET_VECTORS 0
#define HVC_SOFT_RESTART 1
#define HVC_RESET_VECTORS 2
#define HVC_STUB_ERR 0xbadca11

#ifndef __ASSEMBLY__
#include <tovek/types.h>

extern "C" {
extern u64 boot_args[4];
extern phys_addr_t __fdt_pointer;
extern u32 __boot_cpu_mode[2];
extern u64 __early_cpu_boot_status;
extern u64 vabits_actual;
extern u64 idmap_t0sz;
extern u64 idmap_ptrs_per_pgd;
extern u64 secondary_holding_pen_release;

struct secondary_data {
	void *stack;
	struct task_struct *task;
	long status;
};
extern struct secondary_data secondary_data;

void __hyp_stub_vectors(void);
long __hyp_set_vectors(phys_addr_t vectors);
long __hyp_reset_vectors(void);
}

/* Every CPU entered at EL2, so a hypervisor can be run. */
static inline bool is_hyp_mode_available(void)
{
	return __boot_cpu_mode[0] == BOOT_CPU_MODE_EL2 && __boot_cpu_mode[1] == BOOT_CPU_MODE_EL2;
}

static inline bool is_hyp_mode_mismatched(void)
{
	return __boot_cpu_mode[0] != __boot_cpu_mode[1];
}
#endif
