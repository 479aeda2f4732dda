/*
 * Per-CPU hot-plug threads, the per-CPU idle tasks, and the protocol by
 * which an outgoing CPU reports its death. Registering and unregistering
 * a type hold the CPU hot-plug lock for reading, so no CPU comes or goes
 * while its threads are made or ended; a mask update's caller holds it.
 *
 * The idle tasks and death states are kept in plain arrays rather than
 * per-CPU variables: until per-CPU areas exist every CPU shares one copy.
 */
#include <tovek/atomic.h>
#include <tovek/delay.h>
#include <tovek/cpu.h>
#include <tovek/errno.h>
#include <tovek/kthread.h>
#include <tovek/mutex.h>
#include <tovek/percpu.h>
#include <tovek/printk.h>
#include <tovek/slab.h>
#include <tovek/smpboot.h>
#include <tovek/timer.h>
#include <tovek/topology.h>
#include <tovek/sched/task.h>
#include "sched/sched.h"

enum hp_thread_status {
	HP_THREAD_NONE = 0,
	HP_THREAD_ACTIVE = 1,
	HP_THREAD_PARKED = 2,
};

struct smpboot_thread_data {
	unsigned int cpu;
	unsigned int status;
	struct smp_hotplug_thread *ht;
};

static LIST_HEAD(hotplug_threads);
static DEFINE_MUTEX(smpboot_threads_lock);

DEFINE_PER_CPU(struct task_struct *, idle_threads);

/* Each CPU's report (CPU_STATE_*): every CPU starts dead, ready to come up. */
DEFINE_PER_CPU_INIT(atomic_t, cpu_hotplug_state, ATOMIC_INIT(CPU_STATE_POST_DEAD));

static struct task_struct **thread_slot(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	return per_cpu_ptr(ht->store, cpu);
}

/* The common loop of every per-CPU hot-plug thread. */
static int smpboot_thread_fn(void *data)
{
	auto *td = static_cast<struct smpboot_thread_data *>(data);
	struct smp_hotplug_thread *ht = td->ht;

	for (;;) {
		set_current_state(TSTATE_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TSTATE_RUNNING);
			if (ht->cleanup && td->status != HP_THREAD_NONE)
				ht->cleanup(td->cpu, cpu_online(td->cpu));
			kfree(td);
			return 0;
		}
		if (kthread_should_park()) {
			__set_current_state(TSTATE_RUNNING);
			if (ht->park && td->status == HP_THREAD_ACTIVE) {
				BUG_ON(td->cpu != static_cast<unsigned int>(smp_processor_id()));
				ht->park(td->cpu);
				td->status = HP_THREAD_PARKED;
			}
			kthread_parkme();
			continue;
		}
		BUG_ON(td->cpu != static_cast<unsigned int>(smp_processor_id()));
		switch (td->status) {
		case HP_THREAD_NONE:
			__set_current_state(TSTATE_RUNNING);
			if (ht->setup)
				ht->setup(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		case HP_THREAD_PARKED:
			__set_current_state(TSTATE_RUNNING);
			if (ht->unpark)
				ht->unpark(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		}
		if (!ht->thread_should_run(td->cpu)) {
			schedule();
		} else {
			__set_current_state(TSTATE_RUNNING);
			ht->thread_fn(td->cpu);
		}
	}
}

static int __smpboot_create_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	if (*thread_slot(ht, cpu))
		return 0;
	auto *td = static_cast<struct smpboot_thread_data *>(
		kzalloc_node(sizeof(struct smpboot_thread_data), GFP_KERNEL, cpu_to_node(static_cast<int>(cpu))));
	if (!td)
		return -ENOMEM;
	td->cpu = cpu;
	td->ht = ht;
	struct task_struct *tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
	if (IS_ERR(tsk)) {
		kfree(td);
		return static_cast<int>(PTR_ERR(tsk));
	}
	kthread_set_per_cpu(tsk, static_cast<int>(cpu));
	// Parked before it ever runs: it is unparked once its CPU is in the mask.
	kthread_park(tsk);
	get_task_struct(tsk);
	*thread_slot(ht, cpu) = tsk;
	if (ht->create) {
		if (!wait_task_inactive(tsk, TSTATE_PARKED))
			WARN_ON(1);
		else
			ht->create(cpu);
	}
	return 0;
}

static void smpboot_unpark_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	if (!ht->selfparking)
		kthread_unpark(*thread_slot(ht, cpu));
}

static void smpboot_park_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = *thread_slot(ht, cpu);
	if (tsk && !ht->selfparking)
		kthread_park(tsk);
}

static void smpboot_destroy_threads(struct smp_hotplug_thread *ht)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct task_struct **slot = thread_slot(ht, cpu);
		if (struct task_struct *tsk = *slot) {
			kthread_stop(tsk);
			put_task_struct(tsk);
			*slot = nullptr;
		}
	}
}

extern "C" {

int smpboot_create_threads(unsigned int cpu)
{
	struct smp_hotplug_thread *cur;
	int ret = 0;
	mutex_lock(&smpboot_threads_lock);
	list_for_each_entry(cur, &hotplug_threads, list) {
		ret = __smpboot_create_thread(cur, cpu);
		if (ret)
			break;
	}
	mutex_unlock(&smpboot_threads_lock);
	return ret;
}

int smpboot_unpark_threads(unsigned int cpu)
{
	struct smp_hotplug_thread *cur;
	mutex_lock(&smpboot_threads_lock);
	list_for_each_entry(cur, &hotplug_threads, list)
		if (cpumask_test_cpu(static_cast<int>(cpu), cur->cpumask))
			smpboot_unpark_thread(cur, cpu);
	mutex_unlock(&smpboot_threads_lock);
	return 0;
}

int smpboot_park_threads(unsigned int cpu)
{
	struct smp_hotplug_thread *cur;
	mutex_lock(&smpboot_threads_lock);
	list_for_each_entry_reverse(cur, &hotplug_threads, list)
		smpboot_park_thread(cur, cpu);
	mutex_unlock(&smpboot_threads_lock);
	return 0;
}

int smpboot_register_percpu_thread_cpumask(struct smp_hotplug_thread *plug_thread,
					   const struct cpumask *cpumask)
{
	if (!alloc_cpumask_var(&plug_thread->cpumask, GFP_KERNEL))
		return -ENOMEM;
	cpumask_copy(plug_thread->cpumask, cpumask);

	// A CPU that came up meanwhile would be left without its thread.
	cpus_read_lock();
	mutex_lock(&smpboot_threads_lock);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		int ret = __smpboot_create_thread(plug_thread, cpu);
		if (ret) {
			smpboot_destroy_threads(plug_thread);
			free_cpumask_var(plug_thread->cpumask);
			mutex_unlock(&smpboot_threads_lock);
			cpus_read_unlock();
			return ret;
		}
		if (cpumask_test_cpu(static_cast<int>(cpu), cpumask))
			smpboot_unpark_thread(plug_thread, cpu);
	}
	list_add(&plug_thread->list, &hotplug_threads);
	mutex_unlock(&smpboot_threads_lock);
	cpus_read_unlock();
	return 0;
}

void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	cpus_read_lock();
	mutex_lock(&smpboot_threads_lock);
	list_del(&plug_thread->list);
	smpboot_destroy_threads(plug_thread);
	mutex_unlock(&smpboot_threads_lock);
	cpus_read_unlock();
	free_cpumask_var(plug_thread->cpumask);
}

int smpboot_update_cpumask_percpu_thread(struct smp_hotplug_thread *plug_thread,
					 const struct cpumask *new_mask)
{
	static struct cpumask tmp;
	struct cpumask *old = plug_thread->cpumask;
	unsigned int cpu;

	mutex_lock(&smpboot_threads_lock);
	cpumask_andnot(&tmp, old, new_mask);
	for_each_cpu_and(cpu, &tmp, cpu_online_mask)
		smpboot_park_thread(plug_thread, cpu);
	cpumask_andnot(&tmp, new_mask, old);
	for_each_cpu_and(cpu, &tmp, cpu_online_mask)
		smpboot_unpark_thread(plug_thread, cpu);
	cpumask_copy(old, new_mask);
	mutex_unlock(&smpboot_threads_lock);
	return 0;
}

struct task_struct *idle_thread_get(unsigned int cpu)
{
	// A CPU that is not possible has no per-CPU area of its own.
	struct task_struct *tsk = nullptr;
	if (cpu < nr_cpu_ids && cpu_possible(cpu))
		tsk = per_cpu(idle_threads, cpu);
	if (!tsk)
		return static_cast<struct task_struct *>(ERR_PTR(-ENOMEM));
	init_idle(tsk, static_cast<int>(cpu));
	return tsk;
}

void idle_thread_set_boot_cpu(void)
{
	__this_cpu_write(idle_threads, current);
}

/* Every possible CPU but this one gets its idle task before it is brought up. */
void idle_threads_init(void)
{
	unsigned int boot_cpu = smp_processor_id();
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (cpu == boot_cpu || per_cpu(idle_threads, cpu))
			continue;
		struct task_struct *tsk = fork_idle(static_cast<int>(cpu));
		if (IS_ERR(tsk))
			pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
		else
			per_cpu(idle_threads, cpu) = tsk;
	}
}

int cpu_report_state(int cpu)
{
	return atomic_read(&per_cpu(cpu_hotplug_state, cpu));
}

int cpu_check_up_prepare(int cpu)
{
	switch (atomic_read(&per_cpu(cpu_hotplug_state, cpu))) {
	case CPU_STATE_POST_DEAD:
		atomic_set(&per_cpu(cpu_hotplug_state, cpu), CPU_STATE_UP_PREPARE);
		return 0;
	case CPU_STATE_DEAD_LATE:
		// It died, late: the caller may go on.
		return -EBUSY;
	case CPU_STATE_BROKEN:
		// It may still be dying.
		return -EAGAIN;
	default:
		return -EIO;
	}
}

void cpu_set_state_online(int cpu)
{
	(void)atomic_xchg(&per_cpu(cpu_hotplug_state, cpu), CPU_STATE_ONLINE);
}

bool cpu_report_death(void)
{
	atomic_t *state = this_cpu_ptr(&cpu_hotplug_state);
	int oldstate, newstate;
	do {
		oldstate = atomic_read(state);
		newstate = oldstate == CPU_STATE_BROKEN ? CPU_STATE_DEAD_LATE : CPU_STATE_DEAD;
	} while (atomic_cmpxchg(state, oldstate, newstate) != oldstate);
	return newstate == CPU_STATE_DEAD;
}

bool cpu_wait_death(unsigned int cpu, int seconds)
{
	atomic_t *state = per_cpu_ptr(&cpu_hotplug_state, cpu);
	long jf_left = static_cast<long>(seconds) * HZ;
	long sleep_jf = 1;

	cond_resched();
	if (atomic_read(state) != CPU_STATE_DEAD)
		udelay(5);
	while (atomic_read(state) != CPU_STATE_DEAD && jf_left > 0) {
		schedule_timeout_uninterruptible(sleep_jf);
		jf_left -= sleep_jf;
		sleep_jf = DIV_ROUND_UP(sleep_jf * 11, 10);
	}
	int oldstate = atomic_read(state);
	if (oldstate == CPU_STATE_DEAD) {
		// What the dead CPU wrote is seen before it may be brought up again.
		smp_mb();
		atomic_set(state, CPU_STATE_POST_DEAD);
		return true;
	}
	// Decide against a late report: whichever write comes first wins.
	for (;;) {
		if (oldstate == CPU_STATE_DEAD) {
			smp_mb();
			atomic_set(state, CPU_STATE_POST_DEAD);
			return true;
		}
		int seen = atomic_cmpxchg(state, oldstate, CPU_STATE_BROKEN);
		if (seen == oldstate)
			return false;
		oldstate = seen;
	}
}

} // extern "C"
