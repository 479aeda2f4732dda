/*
 * SMCCC calls through the conduit the firmware description names.
 * PENDING: SMCCC version probing and the TRNG service discovery.
 */
#include <tovek/arm-smccc.h>
#include <tovek/psci.h>

extern "C" {

bool smccc_trng_available;

enum arm_smccc_conduit arm_smccc_1_1_get_conduit(void)
{
	return psci_conduit;
}

void arm_smccc_1_1_invoke(unsigned long fn, unsigned long a1, unsigned long a2,
			  unsigned long a3, struct arm_smccc_res *res)
{
	register unsigned long x0 asm("x0") = fn;
	register unsigned long x1 asm("x1") = a1;
	register unsigned long x2 asm("x2") = a2;
	register unsigned long x3 asm("x3") = a3;

	switch (arm_smccc_1_1_get_conduit()) {
	case SMCCC_CONDUIT_SMC:
		asm volatile("smc #0" : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3) : :
			     "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13",
			     "x14", "x15", "x16", "x17", "memory");
		break;
	case SMCCC_CONDUIT_HVC:
		asm volatile("hvc #0" : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3) : :
			     "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13",
			     "x14", "x15", "x16", "x17", "memory");
		break;
	default:
		x0 = static_cast<unsigned long>(-1); // SMCCC_RET_NOT_SUPPORTED
		break;
	}
	if (res)
		*res = {x0, x1, x2, x3};
}

}
