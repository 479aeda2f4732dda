/*
 * FP/SIMD and SVE traps from user mode.
 * PENDING: per-task FP/SIMD and SVE state (lazy restore, kernel-mode NEON,
 * SVE vector lengths). Until it exists FP/SIMD stays enabled for EL0 and
 * EL1 alike, and SVE is not offered to user tasks.
 */
#include <asm/esr.h>
#include <asm/exception.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <tovek/bug.h>
#include <tovek/compiler.h>
#include <tovek/signal.h>

#define ESR_ELx_FP_EXC_TFV (1UL << 23)

extern "C" {

/* FP/SIMD access is never trapped: a trap here is a kernel bug. */
void do_fpsimd_acc(unsigned long esr, struct pt_regs *regs)
{
	WARN_ON(1);
}

void do_sve_acc(unsigned long esr, struct pt_regs *regs)
{
	force_signal_inject(SIGILL, ILL_ILLOPC, regs->pc, 0);
}

void do_fpsimd_exc(unsigned long esr, struct pt_regs *regs)
{
	static constexpr int codes[] = { FPE_FLTINV, FPE_FLTDIV, FPE_FLTOVF, FPE_FLTUND, FPE_FLTRES };
	int si_code = FPE_FLTUNK;

	if (esr & ESR_ELx_FP_EXC_TFV) {
		for (unsigned int i = 0; i < ARRAY_SIZE(codes); i++) {
			if (esr & (1UL << i)) {
				si_code = codes[i];
				break;
			}
		}
	}
	force_sig_fault(SIGFPE, si_code, regs->pc);
}

}
