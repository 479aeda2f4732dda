/*
 * The SMC and HVC call primitive: arguments in x0..x7, the answer in
 * x0..x3. The callee may clobber x4..x17.
 */
#include <tovek/compiler.h>
#include "smccc_internal.h"

smccc_fake_firmware_t smccc_fake_firmware;

#define SMCCC_CALL(insn)                                                                       \
	do {                                                                                   \
		register unsigned long x0 asm("x0") = a0;                                      \
		register unsigned long x1 asm("x1") = a1;                                      \
		register unsigned long x2 asm("x2") = a2;                                      \
		register unsigned long x3 asm("x3") = a3;                                      \
		register unsigned long x4 asm("x4") = a4;                                      \
		register unsigned long x5 asm("x5") = a5;                                      \
		register unsigned long x6 asm("x6") = a6;                                      \
		register unsigned long x7 asm("x7") = a7;                                      \
		asm volatile(insn " #0"                                                        \
			     : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3), "+r"(x4), "+r"(x5),     \
			       "+r"(x6), "+r"(x7)                                              \
			     :                                                                 \
			     : "x8", "x9", "x10", "x11", "x12", "x13", "x14", "x15", "x16",    \
			       "x17", "memory");                                               \
		if (res)                                                                       \
			*res = { x0, x1, x2, x3 };                                             \
	} while (0)

static bool hand_to_fake(enum arm_smccc_conduit conduit, unsigned long a0, unsigned long a1,
			 unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5,
			 unsigned long a6, unsigned long a7, struct arm_smccc_res *res)
{
	smccc_fake_firmware_t fake = smccc_fake_firmware;
	if (likely(!fake))
		return false;
	const unsigned long args[8] = { a0, a1, a2, a3, a4, a5, a6, a7 };
	struct arm_smccc_res answer = {};
	fake(conduit, args, &answer);
	if (res)
		*res = answer;
	return true;
}

extern "C" {

void __arm_smccc_smc(unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3,
		     unsigned long a4, unsigned long a5, unsigned long a6, unsigned long a7,
		     struct arm_smccc_res *res, struct arm_smccc_quirk *)
{
	if (hand_to_fake(SMCCC_CONDUIT_SMC, a0, a1, a2, a3, a4, a5, a6, a7, res))
		return;
	SMCCC_CALL("smc");
}

void __arm_smccc_hvc(unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3,
		     unsigned long a4, unsigned long a5, unsigned long a6, unsigned long a7,
		     struct arm_smccc_res *res, struct arm_smccc_quirk *)
{
	if (hand_to_fake(SMCCC_CONDUIT_HVC, a0, a1, a2, a3, a4, a5, a6, a7, res))
		return;
	SMCCC_CALL("hvc");
}

}
