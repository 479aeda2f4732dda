/*
 * User-space reads of the ID registers: EL0 may not read them, so the
 * kernel answers for the hardware with the sanitised values, showing only
 * the fields user space is allowed to rely on.
 */
#include "cpufeature_internal.h"

#include <asm/cpufeature.h>
#include <asm/cputype.h>
#include <asm/insn.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <tovek/errno.h>
#include <tovek/init.h>

/* The mode bits the hook looks at: AArch32 flag and mode. */
static constexpr u64 PSTATE_MODE_BITS = 0x1f;

/* MPIDR_EL1 as user space sees it: the RES1 bit, no topology. */
static constexpr u64 SYS_MPIDR_SAFE_VAL = 1ULL << 31;

/* MIDR_EL1, MPIDR_EL1 and REVIDR_EL1 (CRm 0). */
static int emulate_id_reg(u32 id, u64 *valp)
{
	switch (id) {
	case SYS_MIDR_EL1:
		*valp = read_cpuid_id();
		return 0;
	case SYS_MPIDR_EL1:
		*valp = SYS_MPIDR_SAFE_VAL;
		return 0;
	case SYS_REVIDR_EL1:
		*valp = 0;
		return 0;
	}
	return -EINVAL;
}

static int emulate_sys_reg(u32 id, u64 *valp)
{
	if (sys_reg_Op0(id) != 3 || sys_reg_Op1(id) != 0 || sys_reg_CRn(id) != 0)
		return -EINVAL;

	u32 crm = sys_reg_CRm(id);
	if (crm == 0)
		return emulate_id_reg(id, valp);
	if (crm < 4 || crm > 7)
		return -EINVAL;

	// The unallocated part of the ID space reads as zero; user space
	// chooses the register, so no warning for one outside the table.
	const struct arm64_ftr_reg *regp = get_arm64_ftr_reg_nowarn(id);
	*valp = regp ? arm64_ftr_reg_user_value(regp) : 0;
	return 0;
}

extern "C" int do_emulate_mrs(struct pt_regs *regs, u32 sys_reg, u32 rt)
{
	u64 val;
	int rc = emulate_sys_reg(sys_reg, &val);

	if (rc)
		return rc;
	if (rt != 31)	// the zero register
		regs->regs[rt] = val;
	arm64_skip_faulting_instruction(regs, AARCH64_INSN_SIZE);
	return 0;
}

extern "C" int emulate_mrs(struct pt_regs *regs, u32 insn)
{
	// The MRS immediate holds op0:op1:CRn:CRm:op2, the identifier's bits 20:5.
	u32 sys_reg = static_cast<u32>(aarch64_insn_decode_immediate(AARCH64_INSN_IMM_16, insn)) << 5;
	u32 rt = aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RT, insn);

	return do_emulate_mrs(regs, sys_reg, rt);
}

static struct undef_hook mrs_hook = {
	.node = {},
	.instr_mask = 0xfff00000,
	.instr_val = 0xd5300000,	// MRS with op0 = 3
	.pstate_mask = PSTATE_MODE_BITS,
	.pstate_val = PSR_MODE_EL0t,	// AArch64 EL0 only
	.fn = emulate_mrs,
};

static int __init enable_mrs_emulation(void)
{
	register_undef_hook(&mrs_hook);
	return 0;
}
core_initcall(enable_mrs_emulation);
