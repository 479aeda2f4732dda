/*
 * System-call dispatch: number check, table call and the entry and exit
 * work that tracing, seccomp, audit and ptrace need.
 */
#include <asm/cpufeature.h>
#include <asm/exception.h>
#include <asm/fpsimd.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <asm/thread_info.h>
#include <tovek/errno.h>
#include <tovek/sched.h>
#include <tovek/signal.h>
#include <tovek/syscalls.h>

namespace {
enum syscall_stop_dir : unsigned long { SYSCALL_STOP_ENTER = 0, SYSCALL_STOP_EXIT = 1 };

bool has_syscall_work(unsigned long flags)
{
	return flags & _TF_SYSCALL_WORK;
}

__always_inline void csdb()
{
	asm volatile("hint #20" : : : "memory");
}

/*
 * All ones when idx < size, zero otherwise, computed without a branch so
 * that a mispredicted bounds check cannot index past the table; CSDB
 * keeps later speculation from using a mask that is not yet resolved.
 */
__always_inline unsigned long array_index_mask_nospec(unsigned long idx, unsigned long size)
{
	unsigned long mask;

	asm volatile("cmp %1, %2\n\t"
		     "sbc %0, xzr, xzr"
		     : "=r"(mask)
		     : "r"(idx), "Ir"(size)
		     : "cc");
	csdb();
	return mask;
}

void invoke_syscall(struct pt_regs *regs, unsigned int scno)
{
	long ret;

	if (scno < __NR_syscalls) {
		syscall_fn_t fn = sys_call_table[scno & array_index_mask_nospec(scno, __NR_syscalls)];
		ret = fn(regs);
	} else {
		ret = sys_ni_syscall();
	}
	regs->regs[0] = ret;
}

/*
 * The ptrace stop itself; true when the call must be skipped because a
 * SIGKILL is pending after it.
 */
bool report_syscall_stop()
{
	// PENDING(ptrace): ptrace. A ptraced task stops here with ptrace_notify
	// (SIGTRAP | 0x80 when the tracer asked for system-call-good marking,
	// else SIGTRAP); then an exit code the tracer left is sent with
	// send_sig (exit_code, current, 1) and cleared, and the result is
	// fatal_signal_pending (current). No task can be ptraced yet: there is
	// no stop, and nothing to skip.
	return false;
}

/*
 * The tracer reads x7 to tell an entry stop from an exit stop; what it
 * writes there during the stop is discarded.
 */
void report_syscall(struct pt_regs *regs, syscall_stop_dir dir)
{
	unsigned long saved_x7 = regs->regs[7];

	regs->regs[7] = dir;
	if (dir == SYSCALL_STOP_ENTER) {
		if (report_syscall_stop())
			regs->syscallno = NO_SYSCALL;
		regs->regs[7] = saved_x7;
	} else if (!test_thread_flag(TF_SINGLESTEP)) {
		report_syscall_stop();
		regs->regs[7] = saved_x7;
	} else {
		regs->regs[7] = saved_x7;
		// A stepping tracer must see a step after the call even if it
		// rewound the registers.
		// PENDING(signal): signals with siginfo: force_sig_info with the kill
		// layout (SI_USER, errno 0, si_pid = si_uid = 0). The placeholder
		// keeps the same signal, code and zero fields.
		force_sig_fault(SIGTRAP, SI_USER, 0);
	}
}
} // namespace

extern "C" {

int syscall_trace_enter(struct pt_regs *regs)
{
	unsigned long flags = READ_ONCE(current_thread_info()->flags);

	if (flags & (TF_BIT(TF_SYSCALL_EMU) | TF_BIT(TF_SYSCALL_TRACE))) {
		report_syscall(regs, SYSCALL_STOP_ENTER);
		if (flags & TF_BIT(TF_SYSCALL_EMU))
			return NO_SYSCALL;
	}

	if (flags & TF_BIT(TF_SECCOMP)) {
		// PENDING(task): seccomp (__secure_computing decides). No filter can be
		// installed yet; should the flag ever be set, nothing can vouch for
		// the call, so it is refused rather than run unfiltered.
		regs->regs[0] = static_cast<u64>(-ENOSYS);
		return NO_SYSCALL;
	}

	if (flags & TF_BIT(TF_SYSCALL_TRACEPOINT)) {
		// PENDING(trace): tracing: emit raw_syscalls:sys_enter (regs,
		// regs->syscallno) when the event is enabled and this CPU is
		// online. The event does not exist yet.
	}

	// PENDING(audit): audit: when the task has an audit context,
	// __audit_syscall_entry (regs->syscallno, regs->orig_x0, regs->regs[1],
	// regs->regs[2], regs->regs[3]). No task has one yet.

	return regs->syscallno;
}

void syscall_trace_exit(struct pt_regs *regs)
{
	unsigned long flags = READ_ONCE(current_thread_info()->flags);

	// PENDING(audit): audit: when the task has an audit context,
	// __audit_syscall_exit (success, result) with result = regs->regs[0]
	// and success 1 unless the result lies in -4095..-1. No task has one.

	if (flags & TF_BIT(TF_SYSCALL_TRACEPOINT)) {
		// PENDING(trace): tracing: emit raw_syscalls:sys_exit (regs, regs->regs[0])
		// when the event is enabled and this CPU is online.
	}

	if (flags & (TF_BIT(TF_SYSCALL_TRACE) | TF_BIT(TF_SINGLESTEP)))
		report_syscall(regs, SYSCALL_STOP_EXIT);
}

void do_el0_svc(struct pt_regs *regs)
{
	// Every call discards the SVE-only state: the next SVE instruction
	// traps and starts from the V registers, the rest zeroed.
	if (system_supports_sve())
		sve_user_discard();

	int scno = static_cast<int>(static_cast<u32>(regs->regs[8]));
	unsigned long flags = READ_ONCE(current_thread_info()->flags);

	regs->orig_x0 = regs->regs[0];
	regs->syscallno = scno;

	local_daif_restore(DAIF_PROCCTX);

	if (has_syscall_work(flags)) {
		// A tracer may skip number -1, but the caller still gets -ENOSYS.
		if (scno == NO_SYSCALL)
			regs->regs[0] = -ENOSYS;
		scno = syscall_trace_enter(regs);
		if (scno == NO_SYSCALL)
			goto trace_exit;
	}

	invoke_syscall(regs, static_cast<unsigned int>(scno));

	// Work bits a tracer or seccomp set on another CPU during the call
	// must still get their exit work: look again with everything masked.
	if (!has_syscall_work(flags)) {
		local_daif_mask();
		flags = READ_ONCE(current_thread_info()->flags);
		if (!(flags & _TF_SYSCALL_WORK_OR_STEP))
			return;
		local_daif_restore(DAIF_PROCCTX);
	}

trace_exit:
	syscall_trace_exit(regs);
}

}
