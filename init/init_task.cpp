/* The boot task: runs start_kernel and becomes CPU 0's idle task. */
#include <tovek/sched.h>
#include <tovek/mm_types.h>
#include <tovek/string.h>
#include <asm/memory.h>

extern "C" {

struct task_struct init_task = {
	// The boot task may use kernel addresses in the user-access routines.
	// The preempt word's upper half is the inverse need-resched flag: nothing due.
	.thread_info = { .flags = 0, .addr_limit = KERNEL_DS, .preempt_count = 1ULL << 32, .cpu = 0 },
	.__state = 0,
	.stack = nullptr, // set by the boot code: it depends on where the image runs
	.flags = PF_KTHREAD,
	.thread = {},
	.prio = DEFAULT_PRIO,
	.static_prio = DEFAULT_PRIO,
	.normal_prio = DEFAULT_PRIO,
	.policy = SCHED_NORMAL,
	.mm = nullptr,
	.active_mm = &init_mm,
	.stack_canary = 0,
	.pid = 0,
	.comm = "swapper",
	.pending_signal = {},
	.exit_hook = nullptr,
};

void set_task_stack_end_magic(struct task_struct *tsk)
{
	*end_of_stack(tsk) = STACK_END_MAGIC;
}

}
