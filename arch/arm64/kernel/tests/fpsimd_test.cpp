/* FP exceptions trapped from user mode become SIGFPE with the right code. */
#include <asm/exception.h>
#include <asm/ptrace.h>
#include <tovek/ktest.h>
#include <tovek/sched.h>
#include <tovek/signal.h>
#include <tovek/string.h>

static const struct {
	unsigned long iss;
	int code;
} fp_exceptions[] = {
	{ 0, FPE_FLTUNK },			// no trapped-fault syndrome
	{ 0x1f, FPE_FLTUNK },			// flags without TFV say nothing
	{ (1UL << 23) | 0x01, FPE_FLTINV },
	{ (1UL << 23) | 0x02, FPE_FLTDIV },
	{ (1UL << 23) | 0x04, FPE_FLTOVF },
	{ (1UL << 23) | 0x08, FPE_FLTUND },
	{ (1UL << 23) | 0x10, FPE_FLTRES },
	{ (1UL << 23) | 0x06, FPE_FLTDIV },	// the lowest flag decides
	{ (1UL << 23), FPE_FLTUNK },
};

KTEST_TABLE(fpsimd, fp_exception_codes, fp_exceptions, c)
{
	struct task_struct *tsk = current;
	const struct pending_fault_signal saved = tsk->pending_signal;
	const bool was_pending = test_thread_flag(TF_SIGPENDING);
	struct pt_regs regs;

	memset(&regs, 0, sizeof(regs));
	regs.pc = 0x401234;
	tsk->pending_signal = {};
	do_fpsimd_exc((0x2cUL << 26) | c.iss, &regs);
	EXPECT_EQ(tsk->pending_signal.signo, SIGFPE);
	EXPECT_EQ(tsk->pending_signal.code, c.code);
	EXPECT_EQ(tsk->pending_signal.addr, 0x401234UL);

	// The boot task must not be left with a signal to act on.
	tsk->pending_signal = saved;
	if (!was_pending)
		clear_thread_flag(TF_SIGPENDING);
}
