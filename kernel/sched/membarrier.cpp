/*
 * membarrier: a full memory barrier on every CPU that runs a thread of
 * the caller's address space (private commands) or of any registered
 * process (global commands), so that user space needs no barriers on
 * its fast paths. Expedited forms interrupt those CPUs; the plain global
 * form waits for a grace period. Every broadcast is serialised so that
 * one process cannot flood the machine with interrupts.
 */
#include <tovek/cpu.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/mm_types.h>
#include <tovek/mutex.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/sched/membarrier.h>
#include <tovek/slab.h>
#include <tovek/smp.h>
#include <tovek/syscalls.h>
#include <tovek/tick.h>
#include "sched.h"

/* Every command bit; the plain global one is missing while CPUs run tickless. */
static constexpr int membarrier_cmd_bitmask =
	MEMBARRIER_CMD_GLOBAL | MEMBARRIER_CMD_GLOBAL_EXPEDITED | MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED |
	MEMBARRIER_CMD_PRIVATE_EXPEDITED | MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED |
	MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE | MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE;
static_assert(membarrier_cmd_bitmask == 0x7f);

static DEFINE_MUTEX(membarrier_ipi_mutex);

/*
 * Each broadcast holds the CPU hot-plug read lock (inside
 * membarrier_ipi_mutex): the CPUs picked stay online until they are
 * interrupted.
 * PENDING(vma): the shortcuts for an address space with a single user
 * (address-space user counts); without them every user is interrupted.
 */

static void ipi_mb(void *)
{
	smp_mb();
}

static void ipi_sync_rq_state(void *info)
{
	auto *mm = static_cast<struct mm_struct *>(info);
	if (current->mm != mm)
		return;
	WRITE_ONCE(this_rq()->membarrier_state, atomic_read(&mm->membarrier_state));
	// The new state must be seen before this CPU runs more of mm's code.
	smp_mb();
}

extern "C" void membarrier_exec_mmap(struct mm_struct *mm)
{
	// Accesses of the old program come before the new one starts unregistered.
	smp_mb();
	atomic_set(&mm->membarrier_state, 0);
	preempt_disable();
	WRITE_ONCE(this_rq()->membarrier_state, 0);
	preempt_enable();
}

/* The CPU runs a task of the caller's address space. */
static bool runs_mm(unsigned int cpu, struct mm_struct *mm)
{
	struct task_struct *p = READ_ONCE(cpu_rq(cpu)->curr);
	return p && p->mm == mm;
}

/* Every later context switch on any CPU sees mm's new state. */
static int sync_runqueues_membarrier_state(struct mm_struct *mm)
{
	int state = atomic_read(&mm->membarrier_state);

	if (num_online_cpus() == 1) {
		preempt_disable();
		WRITE_ONCE(this_rq()->membarrier_state, state);
		preempt_enable();
		smp_mb();
		return 0;
	}
	auto *tmpmask = static_cast<struct cpumask *>(kzalloc(sizeof(struct cpumask), GFP_KERNEL));
	if (!tmpmask)
		return -ENOMEM;
	// A switch that started before the state changed may still copy the old one.
	synchronize_rcu();

	mutex_lock(&membarrier_ipi_mutex);
	cpus_read_lock();
	unsigned int cpu;
	rcu_read_lock();
	for_each_online_cpu(cpu)
		if (runs_mm(cpu, mm))
			cpumask_set_cpu(cpu, tmpmask);
	rcu_read_unlock();
	on_each_cpu_mask(tmpmask, ipi_sync_rq_state, mm, true);
	cpus_read_unlock();
	kfree(tmpmask);
	mutex_unlock(&membarrier_ipi_mutex);
	return 0;
}

/*
 * Marks the caller's address space with set, brings every runqueue's
 * copy up to date, and only then with ready: a command that sees ready
 * finds every CPU aware of the registration. The state lives in the
 * address space, so every process sharing it is covered.
 */
static int membarrier_register(int set, int ready)
{
	struct mm_struct *mm = current->mm;

	if ((atomic_read(&mm->membarrier_state) & ready) == ready)
		return 0;
	atomic_or(set, &mm->membarrier_state);
	int ret = sync_runqueues_membarrier_state(mm);
	if (ret)
		return ret;
	atomic_or(ready, &mm->membarrier_state);
	return 0;
}

/*
 * Sends the barrier IPI to every other online CPU that wants(cpu, mm)
 * picks, and waits for them. Neither the system-call entry nor the
 * return to user space is a barrier: order the caller's accesses on
 * both sides. Returning from the interrupt serialises the core too, so
 * the core-serialising forms need nothing more.
 */
static int membarrier_ipi_each(bool (*wants)(unsigned int cpu, struct mm_struct *mm), struct mm_struct *mm)
{
	if (num_online_cpus() == 1)
		return 0;
	smp_mb();
	auto *tmpmask = static_cast<struct cpumask *>(kzalloc(sizeof(struct cpumask), GFP_KERNEL));
	if (!tmpmask)
		return -ENOMEM;

	mutex_lock(&membarrier_ipi_mutex);
	cpus_read_lock();
	preempt_disable();
	unsigned int self = smp_processor_id();
	unsigned int cpu;
	rcu_read_lock();
	for_each_online_cpu(cpu)
		if (cpu != self && wants(cpu, mm))
			cpumask_set_cpu(cpu, tmpmask);
	rcu_read_unlock();
	smp_call_function_many(tmpmask, ipi_mb, nullptr, true);
	preempt_enable();
	cpus_read_unlock();
	kfree(tmpmask);
	smp_mb();
	mutex_unlock(&membarrier_ipi_mutex);
	return 0;
}

static int membarrier_private_expedited(unsigned int flags)
{
	struct mm_struct *mm = current->mm;
	int ready = (flags & MEMBARRIER_FLAG_SYNC_CORE) ? MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE_READY
							: MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY;

	if (!(atomic_read(&mm->membarrier_state) & ready))
		return -EPERM;
	return membarrier_ipi_each(runs_mm, mm);
}

/* The CPU runs user code of an address space registered for global barriers. */
static bool runs_global_registered(unsigned int cpu, struct mm_struct *)
{
	struct rq *rq = cpu_rq(cpu);
	if (!(READ_ONCE(rq->membarrier_state) & MEMBARRIER_STATE_GLOBAL_EXPEDITED))
		return false;
	// A kernel thread keeps the previous address space lazily: the
	// runqueue's copy may be stale, and it runs no user code.
	struct task_struct *p = READ_ONCE(rq->curr);
	return p && !(p->flags & PF_KTHREAD);
}

static int membarrier_global_expedited(void)
{
	return membarrier_ipi_each(runs_global_registered, nullptr);
}

extern "C" long sys_membarrier(int cmd, unsigned int flags)
{
	if (flags)
		return -EINVAL;
	// The private commands and registrations act on the caller's
	// address space; a kernel thread has none.
	constexpr int needs_mm = MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED | MEMBARRIER_CMD_PRIVATE_EXPEDITED |
				 MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED | MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE |
				 MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE;
	if ((cmd & needs_mm) && !current->mm)
		return -EINVAL;

	switch (cmd) {
	case MEMBARRIER_CMD_QUERY:
		if (tick_nohz_full_running)
			return membarrier_cmd_bitmask & ~MEMBARRIER_CMD_GLOBAL;
		return membarrier_cmd_bitmask;
	case MEMBARRIER_CMD_GLOBAL:
		// Tickless CPUs may stay in user space past any grace period.
		if (tick_nohz_full_running)
			return -EINVAL;
		if (num_online_cpus() > 1)
			synchronize_rcu();
		return 0;
	case MEMBARRIER_CMD_GLOBAL_EXPEDITED:
		return membarrier_global_expedited();
	case MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED:
		return membarrier_register(MEMBARRIER_STATE_GLOBAL_EXPEDITED, MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY);
	case MEMBARRIER_CMD_PRIVATE_EXPEDITED:
		return membarrier_private_expedited(0);
	case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED:
		return membarrier_register(MEMBARRIER_STATE_PRIVATE_EXPEDITED, MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY);
	case MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE:
		return membarrier_private_expedited(MEMBARRIER_FLAG_SYNC_CORE);
	case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE:
		return membarrier_register(MEMBARRIER_STATE_PRIVATE_EXPEDITED | MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE,
					   MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE_READY);
	default:
		return -EINVAL;
	}
}

SYSCALL_WRAPPER(membarrier, sys_membarrier)
