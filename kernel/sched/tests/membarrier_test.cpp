/*
 * membarrier: the query's answer, refused commands and flags, private
 * expedited barriers refused before registration, and after it a barrier
 * interrupt on every other CPU that runs the address space.
 */
#include <asm/smp.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/mm_types.h>
#include <tovek/sched.h>
#include <tovek/sched/membarrier.h>
#include <tovek/smp.h>
#include <tovek/syscalls.h>
#include <tovek/tick.h>
#include <tovek/timer.h>
#include "../sched.h"
#include "ktask.h"


/* The spinners the interrupt test starts at most. */
constexpr unsigned int NR_CPUS_TESTED = 16;

namespace {
void clear_rq_state(void *)
{
	WRITE_ONCE(this_rq()->membarrier_state, 0);
}

/*
 * For a scope the runner is a member of an address space that starts
 * unregistered. It is the initial address space: switching to it only
 * installs the reserved user table, so a test task may carry it safely.
 */
struct scoped_member {
	struct mm_struct *saved_mm, *saved_active;
	scoped_member() : saved_mm(current->mm), saved_active(current->active_mm)
	{
		reset();
		current->active_mm = &init_mm;
		current->mm = &init_mm;
	}
	~scoped_member()
	{
		current->mm = saved_mm;
		current->active_mm = saved_active;
		reset();
	}
	static void reset()
	{
		atomic_set(&init_mm.membarrier_state, 0);
		on_each_cpu(clear_rq_state, nullptr, 1);
	}
};
} // namespace

KTEST(membarrier, query_lists_the_commands)
{
	long want = tick_nohz_full_running ? 0x7e : 0x7f;
	EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_QUERY, 0), want);
	// The same through the system-call table, with the flags in x1.
	struct pt_regs regs = {};
	regs.regs[0] = MEMBARRIER_CMD_QUERY;
	EXPECT_EQ(sys_call_table[__NR_membarrier](&regs), want);
	regs.regs[1] = 1;
	EXPECT_EQ(sys_call_table[__NR_membarrier](&regs), static_cast<long>(-EINVAL));
}

static const struct {
	const char *what;
	int cmd;
	unsigned int flags;
} refused[] = {
	{ "flags on the query", MEMBARRIER_CMD_QUERY, 1 },
	{ "flags on a barrier", MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0x80000000u },
	{ "two commands at once", MEMBARRIER_CMD_GLOBAL | MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0 },
	{ "a bit past the last command", 1 << 7, 0 },
	{ "a negative command", -1, 0 },
};

KTEST_TABLE(membarrier, unknown_commands_and_flags_are_refused, refused, c)
{
	scoped_member m;
	EXPECT_EQ(sys_membarrier(c.cmd, c.flags), static_cast<long>(-EINVAL));
	EXPECT_EQ(atomic_read(&init_mm.membarrier_state), 0);
}

KTEST(membarrier, private_expedited_needs_registration)
{
	scoped_member m;
	EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0), static_cast<long>(-EPERM));
	EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE, 0), static_cast<long>(-EPERM));

	EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0), 0L);
	int state = atomic_read(&init_mm.membarrier_state);
	EXPECT_EQ(state, MEMBARRIER_STATE_PRIVATE_EXPEDITED | MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY);
	// The runqueue this runs on carries the state that registration
	// began with: the plain bit is what switches and broadcasts read.
	preempt_disable();
	EXPECT_EQ(READ_ONCE(this_rq()->membarrier_state), MEMBARRIER_STATE_PRIVATE_EXPEDITED);
	preempt_enable();
	EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0), 0L);
	// Each form has its own registration.
	EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE, 0), static_cast<long>(-EPERM));
	EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE, 0), 0L);
	EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE, 0), 0L);
	// Registering again changes nothing.
	EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0), 0L);
	EXPECT_EQ(atomic_read(&init_mm.membarrier_state), 0x33);

	// Exec starts the address space over: it must register again.
	membarrier_exec_mmap(&init_mm);
	EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0), static_cast<long>(-EPERM));
}

KTEST(membarrier, global_commands_succeed)
{
	scoped_member m;
	if (!tick_nohz_full_running)
		EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_GLOBAL, 0), 0L);
	else
		EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_GLOBAL, 0), static_cast<long>(-EINVAL));
	EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED, 0), 0L);
	EXPECT_EQ(atomic_read(&init_mm.membarrier_state),
		  MEMBARRIER_STATE_GLOBAL_EXPEDITED | MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY);
	EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_GLOBAL_EXPEDITED, 0), 0L);
}

namespace {
/* A member of the address space that spins on its own CPU until told to stop. */
struct spinner {
	volatile int running;
	volatile int *stop;
};

void spin_in_mm(void *arg)
{
	auto *s = static_cast<struct spinner *>(arg);
	current->mm = &init_mm;
	WRITE_ONCE(s->running, 1);
	// No rescheduling point: it stays the CPU's current task, interrupts on.
	while (!READ_ONCE(*s->stop))
		cpu_relax();
	current->mm = nullptr;
}
} // namespace

KTEST(membarrier, private_expedited_interrupts_every_cpu_running_the_mm)
{
	if (num_online_cpus() < 2) {
		ktest_skip(t, "needs a second online CPU (--smp 4)");
		return;
	}
	static struct spinner spinners[NR_CPUS_TESTED];
	static struct task_struct *tasks[NR_CPUS_TESTED];
	volatile int stop = 0;
	unsigned int self = smp_processor_id(), cpu, n = 0;
	unsigned int cpus[NR_CPUS_TESTED];
	for_each_online_cpu(cpu) {
		if (cpu == self || n == NR_CPUS_TESTED)
			continue;
		spinners[n] = { 0, &stop };
		tasks[n] = ktask_create(spin_in_mm, &spinners[n], "ktest-mb", 0);
		ASSERT_TRUE(tasks[n] != nullptr);
		ASSERT_EQ(set_cpus_allowed_ptr(tasks[n], cpumask_of(cpu)), 0);
		cpus[n++] = cpu;
	}
	// The spinners are made outside the scope: a task made by a member
	// would share the address space and hold a user reference on it.
	scoped_member m;
	// Registration waits for a grace period: before the spinners hold their CPUs.
	ASSERT_EQ(sys_membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0), 0L);
	for (unsigned int i = 0; i < n; i++)
		ktask_start(tasks[i]);
	bool all_running = false;
	for (int tries = 0; tries < 2000 && !all_running; tries++) {
		all_running = true;
		for (unsigned int i = 0; i < n; i++)
			all_running &= !!READ_ONCE(spinners[i].running);
		if (!all_running)
			msleep(1);
	}
	EXPECT_TRUE(all_running);

	unsigned int before[NR_CPUS_TESTED];
	for (unsigned int i = 0; i < n; i++)
		before[i] = ipi_count_cpu(cpus[i], IPI_CALL_FUNC);
	long ret = sys_membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0);
	unsigned int after[NR_CPUS_TESTED];
	for (unsigned int i = 0; i < n; i++)
		after[i] = ipi_count_cpu(cpus[i], IPI_CALL_FUNC);

	WRITE_ONCE(stop, 1);
	for (unsigned int i = 0; i < n; i++) {
		EXPECT_TRUE(ktask_wait_dead(tasks[i], 2000));
		ktask_free(tasks[i]);
	}
	EXPECT_EQ(ret, 0L);
	// The call waits for every barrier: each count moved before it returned.
	for (unsigned int i = 0; i < n; i++)
		EXPECT_GE(after[i], before[i] + 1);
}
