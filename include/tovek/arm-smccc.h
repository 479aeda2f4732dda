/* Calls into firmware or a hypervisor through the SMC Calling Convention. */
#pragma once

#include <tovek/types.h>

#define ARM_SMCCC_TRNG_RND64 0xc4000053
#define PSCI_0_2_FN_SYSTEM_OFF 0x84000008
#define PSCI_0_2_FN_SYSTEM_RESET 0x84000009

enum arm_smccc_conduit {
	SMCCC_CONDUIT_NONE,
	SMCCC_CONDUIT_SMC,
	SMCCC_CONDUIT_HVC,
};

struct arm_smccc_res {
	unsigned long a0, a1, a2, a3;
};

extern "C" {
extern bool smccc_trng_available;
enum arm_smccc_conduit arm_smccc_1_1_get_conduit(void);
void arm_smccc_1_1_invoke(unsigned long fn, unsigned long a1, unsigned long a2,
			  unsigned long a3, struct arm_smccc_res *res);
}
