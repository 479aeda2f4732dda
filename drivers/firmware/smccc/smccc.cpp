/*
 * The SMCCC version and conduit the firmware offers, set once while PSCI
 * probes, and the random-number interface found through them.
 */
#include "smccc_internal.h"

u32 smccc_version = ARM_SMCCC_VERSION_1_0;
enum arm_smccc_conduit smccc_conduit = SMCCC_CONDUIT_NONE;

extern "C" {
bool smccc_trng_available;
}

static void smccc_call(enum arm_smccc_conduit conduit, unsigned long fn, unsigned long a1,
		       unsigned long a2, unsigned long a3, struct arm_smccc_res *res)
{
	switch (conduit) {
	case SMCCC_CONDUIT_SMC:
		__arm_smccc_smc(fn, a1, a2, a3, 0, 0, 0, 0, res, nullptr);
		break;
	case SMCCC_CONDUIT_HVC:
		__arm_smccc_hvc(fn, a1, a2, a3, 0, 0, 0, 0, res, nullptr);
		break;
	default:
		if (res)
			*res = { static_cast<unsigned long>(SMCCC_RET_NOT_SUPPORTED), 0, 0, 0 };
		break;
	}
}

/* TRNG 1.0 or later answers a major version of at least 1; errors are negative. */
static bool smccc_probe_trng(void)
{
	if (smccc_version <= ARM_SMCCC_VERSION_1_0 || smccc_conduit == SMCCC_CONDUIT_NONE)
		return false;
	struct arm_smccc_res res;
	smccc_call(smccc_conduit, ARM_SMCCC_TRNG_VERSION, 0, 0, 0, &res);
	return static_cast<s32>(res.a0) > 0xffff;
}

extern "C" {

void arm_smccc_version_init(u32 version, enum arm_smccc_conduit conduit)
{
	smccc_version = version;
	smccc_conduit = conduit;
	smccc_trng_available = smccc_probe_trng();
}

u32 arm_smccc_get_version(void)
{
	return smccc_version;
}

enum arm_smccc_conduit arm_smccc_1_1_get_conduit(void)
{
	if (smccc_version <= ARM_SMCCC_VERSION_1_0)
		return SMCCC_CONDUIT_NONE;
	return smccc_conduit;
}

void arm_smccc_1_1_invoke(unsigned long fn, unsigned long a1, unsigned long a2,
			  unsigned long a3, struct arm_smccc_res *res)
{
	smccc_call(arm_smccc_1_1_get_conduit(), fn, a1, a2, a3, res);
}

}
