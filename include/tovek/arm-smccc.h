/*
 * Calls into firmware or a hypervisor through the SMC Calling Convention:
 * the version and conduit the firmware offers, and the call primitive.
 */
#pragma once

#include <tovek/types.h>

#define ARM_SMCCC_VERSION_1_0 0x10000
#define ARM_SMCCC_VERSION_1_1 0x10001
#define ARM_SMCCC_VERSION_1_2 0x10002

#define ARM_SMCCC_VERSION_FUNC_ID 0x80000000
#define ARM_SMCCC_ARCH_FEATURES_FUNC_ID 0x80000001
#define ARM_SMCCC_ARCH_SOC_ID 0x80000002
#define ARM_SMCCC_TRNG_VERSION 0x84000050
#define ARM_SMCCC_TRNG_RND64 0xc4000053

#define SMCCC_RET_SUCCESS 0
#define SMCCC_RET_NOT_SUPPORTED (-1)

enum arm_smccc_conduit {
	SMCCC_CONDUIT_NONE = 0,
	SMCCC_CONDUIT_SMC = 1,
	SMCCC_CONDUIT_HVC = 2,
};

/* x0..x3 of the answer. */
struct arm_smccc_res {
	unsigned long a0, a1, a2, a3;
};

/* Firmware-specific extra state of a call; no supported machine needs one. */
struct arm_smccc_quirk;

extern "C" {
/* The firmware offers the SMCCC random-number interface. */
extern bool smccc_trng_available;

/* SMC #0 or HVC #0 with a0..a7 in x0..x7; x0..x3 of the answer go to *res. */
void __arm_smccc_smc(unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3,
		     unsigned long a4, unsigned long a5, unsigned long a6, unsigned long a7,
		     struct arm_smccc_res *res, struct arm_smccc_quirk *quirk);
void __arm_smccc_hvc(unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3,
		     unsigned long a4, unsigned long a5, unsigned long a6, unsigned long a7,
		     struct arm_smccc_res *res, struct arm_smccc_quirk *quirk);

void arm_smccc_version_init(u32 version, enum arm_smccc_conduit conduit);
u32 arm_smccc_get_version(void);
/* The conduit for SMCCC 1.1 calls; none when the firmware offers only 1.0. */
enum arm_smccc_conduit arm_smccc_1_1_get_conduit(void);

/*
 * One SMCCC 1.1 call through arm_smccc_1_1_get_conduit; without a conduit
 * the answer is SMCCC_RET_NOT_SUPPORTED. res may be null.
 */
void arm_smccc_1_1_invoke(unsigned long fn, unsigned long a1, unsigned long a2,
			  unsigned long a3, struct arm_smccc_res *res);
}
