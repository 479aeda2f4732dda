/*
 * The PSCI firmware interface: starting, stopping and suspending CPUs,
 * and resetting, powering off and suspending the machine.
 */
#pragma once

#include <tovek/arm-smccc.h>
#include <tovek/types.h>

#define PSCI_0_2_FN_PSCI_VERSION 0x84000000
#define PSCI_0_2_FN64_CPU_SUSPEND 0xc4000001
#define PSCI_0_2_FN_CPU_OFF 0x84000002
#define PSCI_0_2_FN64_CPU_ON 0xc4000003
#define PSCI_0_2_FN64_AFFINITY_INFO 0xc4000004
#define PSCI_0_2_FN64_MIGRATE 0xc4000005
#define PSCI_0_2_FN_MIGRATE_INFO_TYPE 0x84000006
#define PSCI_0_2_FN64_MIGRATE_INFO_UP_CPU 0xc4000007
#define PSCI_0_2_FN_SYSTEM_OFF 0x84000008
#define PSCI_0_2_FN_SYSTEM_RESET 0x84000009
#define PSCI_1_0_FN_PSCI_FEATURES 0x8400000a
#define PSCI_1_0_FN64_SYSTEM_SUSPEND 0xc400000e
#define PSCI_1_0_FN_SET_SUSPEND_MODE 0x8400000f
#define PSCI_1_1_FN64_SYSTEM_RESET2 0xc4000012

#define PSCI_RET_SUCCESS 0
#define PSCI_RET_NOT_SUPPORTED (-1)
#define PSCI_RET_INVALID_PARAMS (-2)
#define PSCI_RET_DENIED (-3)
#define PSCI_RET_ALREADY_ON (-4)
#define PSCI_RET_ON_PENDING (-5)
#define PSCI_RET_INTERNAL_FAILURE (-6)
#define PSCI_RET_NOT_PRESENT (-7)
#define PSCI_RET_DISABLED (-8)
#define PSCI_RET_INVALID_ADDRESS (-9)

#define PSCI_VERSION_MAJOR(ver) (((ver) >> 16) & 0xffff)
#define PSCI_VERSION_MINOR(ver) ((ver) & 0xffff)

/* MIGRATE_INFO_TYPE answers. */
#define PSCI_0_2_TOS_UP_MIGRATE 0
#define PSCI_0_2_TOS_UP_NO_MIGRATE 1
#define PSCI_0_2_TOS_MP 2

/* PSCI_FEATURES of CPU_SUSPEND. */
#define PSCI_1_0_FEATURES_CPU_SUSPEND_PF_MASK (1U << 0) // OS-initiated mode
#define PSCI_1_0_FEATURES_CPU_SUSPEND_EXT_MASK (1U << 1) // extended power_state

/* power_state: the reserved bits and the bit of a state that loses context. */
#define PSCI_0_2_POWER_STATE_MASK 0xfcfe0000U
#define PSCI_0_2_POWER_STATE_TYPE_MASK (1U << 16)
#define PSCI_1_0_EXT_POWER_STATE_MASK 0xb0000000U
#define PSCI_1_0_EXT_POWER_STATE_TYPE_MASK (1U << 30)

#define PSCI_0_2_SYSTEM_RESET2_TYPE_WARM 0

/* Bits of an MPIDR that name a CPU (Aff3 and Aff2..Aff0). */
#define PSCI_MPIDR_AFFINITY_MASK 0xff00ffffffUL

/* Operations the firmware offers; an empty slot means not available. */
struct psci_operations {
	u32 (*get_version)(void);
	int (*cpu_suspend)(u32 state, unsigned long entry_point);
	int (*cpu_off)(u32 state);
	int (*cpu_on)(unsigned long cpuid, unsigned long entry_point);
	int (*migrate)(unsigned long cpuid);
	int (*affinity_info)(unsigned long target_affinity, unsigned long lowest_affinity_level);
	int (*migrate_info_type)(void);
};

/* Function ids of PSCI 0.1 firmware, from the device tree. */
struct psci_0_1_function_ids {
	u32 cpu_suspend;
	u32 cpu_on;
	u32 cpu_off;
	u32 migrate;
};

extern "C" {
extern struct psci_operations psci_ops;
extern enum arm_smccc_conduit psci_conduit;

int psci_dt_init(void);
int psci_acpi_init(void);

/* The CPU hosting a uniprocessor Trusted OS, which must stay up. */
bool psci_tos_resident_on(int cpu);
bool psci_power_state_is_valid(u32 state);
bool psci_has_osi_support(void);
int psci_set_osi_mode(bool enable);
int psci_cpu_suspend_enter(u32 state);
const struct psci_0_1_function_ids *get_psci_0_1_function_ids(void);

/* The power-off hook PSCI installs. */
void psci_sys_poweroff(void);
}

