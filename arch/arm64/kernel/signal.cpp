/*
 * The work done on the way back to user mode: rescheduling, signals and
 * the resume hooks, repeated until no work bit is left. Entered and left
 * with every exception masked.
 */
#include <asm/exception.h>
#include <asm/fpsimd.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <asm/thread_info.h>
#include <tovek/bug.h>
#include <tovek/kernel.h>
#include <tovek/sched.h>
#include <tovek/signal.h>
#include <tovek/task_work.h>

extern "C" void do_notify_resume(struct pt_regs *regs, unsigned long thread_flags)
{
	do {
		if (thread_flags & TF_BIT(TF_FSCHECK)) {
			if (current_thread_info()->addr_limit != USER_DS) {
				pr_err("Invalid address limit on user-mode return\n");
				BUG();
			}
			clear_thread_flag(TF_FSCHECK);
		}

		if (thread_flags & TF_BIT(TF_NEED_RESCHED)) {
			// Debug and SError unmasked, IRQ and FIQ still masked.
			local_daif_restore(DAIF_PROCCTX_NOIRQ);
			schedule();
		} else {
			local_daif_restore(DAIF_PROCCTX);

			if (thread_flags & TF_BIT(TF_UPROBE)) {
				// PENDING(perf): uprobe_notify_resume (user probes). Nothing
				// may set the flag before they exist.
				WARN_ON_ONCE(1);
				clear_thread_flag(TF_UPROBE);
			}
			if (thread_flags & TF_BIT(TF_SIGPENDING))
				do_signal(regs);
			if (thread_flags & TF_BIT(TF_NOTIFY_RESUME)) {
				clear_thread_flag(TF_NOTIFY_RESUME);
				// Work queued before the flag was cleared is seen here.
				smp_mb();
				if (READ_ONCE(current->task_works))
					task_work_run();
				// PENDING(task): the restartable-sequence resume hook.
				// PENDING(memcg): mem_cgroup_handle_over_high.
				// PENDING(block): blkcg_maybe_throttle_current.
			}
			if (thread_flags & TF_BIT(TF_FOREIGN_FPSTATE))
				fpsimd_restore_current_state();
		}

		local_daif_mask();
		thread_flags = READ_ONCE(current_thread_info()->flags);
	} while (thread_flags & _TF_WORK_MASK);
}
