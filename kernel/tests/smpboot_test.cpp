/*
 * Per-CPU hot-plug threads: a registered type gets a parked thread on each
 * online CPU, unparked only where its mask allows; the thread calls the
 * type's callbacks in order; and the CPU death protocol's outcomes.
 */
#include <tovek/cpu.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/sched.h>
#include <tovek/sprintf.h>
#include <tovek/jiffies.h>
#include <tovek/kthread.h>
#include <tovek/ktest.h>
#include <tovek/percpu.h>
#include <tovek/smpboot.h>
#include <tovek/timer.h>

DEFINE_PER_CPU(struct task_struct *, ktest_hp_task);

namespace {

struct hp_calls {
	int create, setup, cleanup, park, unpark, fn;
	bool cleanup_online;
	int pending;  // work the thread should do
} calls;

int hp_should_run(unsigned int)
{
	return READ_ONCE(calls.pending) > 0;
}

void hp_fn(unsigned int)
{
	calls.pending--;
	calls.fn++;
}

void hp_create(unsigned int) { calls.create++; }
void hp_setup(unsigned int) { calls.setup++; }
void hp_park(unsigned int) { calls.park++; }
void hp_unpark(unsigned int) { calls.unpark++; }
void hp_cleanup(unsigned int, bool online)
{
	calls.cleanup++;
	calls.cleanup_online = online;
}

struct smp_hotplug_thread make_type(bool selfparking)
{
	struct smp_hotplug_thread ht = {};
	ht.store = &ktest_hp_task;
	ht.thread_should_run = hp_should_run;
	ht.thread_fn = hp_fn;
	ht.create = hp_create;
	ht.setup = hp_setup;
	ht.cleanup = hp_cleanup;
	ht.park = hp_park;
	ht.unpark = hp_unpark;
	ht.selfparking = selfparking;
	ht.thread_comm = "ktest_hp/%u";
	return ht;
}

/* Sleeps until the task is off its runqueue, up to a second. */
bool settled(struct task_struct *p)
{
	for (int i = 0; i < 100; i++) {
		if (!READ_ONCE(p->on_rq) && !task_is_running(p))
			return true;
		schedule_timeout_uninterruptible(1);
	}
	return false;
}

} // namespace

KTEST(smpboot, thread_lives_with_its_mask)
{
	calls = {};
	struct smp_hotplug_thread ht = make_type(false);
	ASSERT_EQ(smpboot_register_percpu_thread_cpumask(&ht, cpumask_of(0)), 0);
	struct task_struct *tsk = per_cpu(ktest_hp_task, 0);
	ASSERT_TRUE(tsk != nullptr);
	EXPECT_STREQ(tsk->comm, "ktest_hp/0");
	EXPECT_TRUE(kthread_is_per_cpu(tsk));
	ASSERT_TRUE(settled(tsk));
	// One thread per online CPU; only the one in the mask is set up.
	EXPECT_EQ(calls.create, static_cast<int>(num_online_cpus()));
	EXPECT_EQ(calls.setup, 1);

	WRITE_ONCE(calls.pending, 2);
	wake_up_process(tsk);
	ASSERT_TRUE(settled(tsk));
	EXPECT_EQ(calls.fn, 2);

	// Leaving the mask parks it; coming back unparks it.
	struct cpumask none = {};
	cpus_read_lock();
	smpboot_update_cpumask_percpu_thread(&ht, &none);
	EXPECT_EQ(tsk->__state, TSTATE_PARKED);
	EXPECT_EQ(calls.park, 1);
	smpboot_update_cpumask_percpu_thread(&ht, cpumask_of(0));
	cpus_read_unlock();
	ASSERT_TRUE(settled(tsk));
	EXPECT_EQ(calls.unpark, 1);
	EXPECT_EQ(tsk->__state, TSTATE_INTERRUPTIBLE);

	smpboot_unregister_percpu_thread(&ht);
	EXPECT_EQ(calls.cleanup, 1);
	EXPECT_TRUE(calls.cleanup_online);
	EXPECT_TRUE(per_cpu(ktest_hp_task, 0) == nullptr);
}

/* A thread whose CPU never entered the mask never ran setup, so it is stopped without cleanup. */
KTEST(smpboot, never_unparked_thread_stops_without_cleanup)
{
	calls = {};
	struct smp_hotplug_thread ht = make_type(false);
	struct cpumask none = {};
	ASSERT_EQ(smpboot_register_percpu_thread_cpumask(&ht, &none), 0);
	struct task_struct *tsk = per_cpu(ktest_hp_task, 0);
	ASSERT_TRUE(tsk != nullptr);
	EXPECT_EQ(tsk->__state, TSTATE_PARKED);
	EXPECT_EQ(calls.create, static_cast<int>(num_online_cpus()));
	EXPECT_EQ(calls.setup, 0);
	smpboot_unregister_percpu_thread(&ht);
	EXPECT_EQ(calls.cleanup, 0);
}

/* CPU hot-plug leaves a self-parking type's threads alone. */
KTEST(smpboot, self_parking_type_is_not_parked_by_hotplug)
{
	calls = {};
	struct smp_hotplug_thread ht = make_type(true);
	ASSERT_EQ(smpboot_register_percpu_thread_cpumask(&ht, cpumask_of(0)), 0);
	struct task_struct *tsk = per_cpu(ktest_hp_task, 0);
	ASSERT_TRUE(tsk != nullptr);
	// Not unparked by registration either: it stays as created.
	EXPECT_EQ(tsk->__state, TSTATE_PARKED);
	kthread_unpark(tsk);
	ASSERT_TRUE(settled(tsk));
	EXPECT_EQ(smpboot_park_threads(0), 0);
	EXPECT_EQ(tsk->__state, TSTATE_INTERRUPTIBLE);
	EXPECT_EQ(calls.park, 0);
	// The system's own per-CPU threads were parked with it: back to work.
	EXPECT_EQ(smpboot_unpark_threads(0), 0);
	smpboot_unregister_percpu_thread(&ht);
}

/*
 * The death protocol, played on this CPU's state (its own report is the
 * only one this CPU can make): a report in time, a waiter that gives up
 * and the late report after it.
 */
KTEST(smpboot, cpu_death_reports)
{
	cpu_set_state_online(0);
	EXPECT_EQ(cpu_report_state(0), CPU_STATE_ONLINE);
	EXPECT_EQ(cpu_check_up_prepare(0), -EIO);  // online: not to be brought up
	EXPECT_TRUE(cpu_report_death());
	EXPECT_TRUE(cpu_wait_death(0, 1));
	EXPECT_EQ(cpu_report_state(0), CPU_STATE_POST_DEAD);
	EXPECT_EQ(cpu_check_up_prepare(0), 0);
	EXPECT_EQ(cpu_report_state(0), CPU_STATE_UP_PREPARE);

	// Never reports: the waiter sleeps out its second, then marks it broken.
	cpu_set_state_online(0);
	unsigned long start = jiffies;
	EXPECT_FALSE(cpu_wait_death(0, 1));
	EXPECT_GE(jiffies - start, 100UL);
	EXPECT_EQ(cpu_report_state(0), CPU_STATE_BROKEN);
	EXPECT_EQ(cpu_check_up_prepare(0), -EAGAIN);
	EXPECT_FALSE(cpu_report_death());
	EXPECT_EQ(cpu_report_state(0), CPU_STATE_DEAD_LATE);
	EXPECT_EQ(cpu_check_up_prepare(0), -EBUSY);

	// Back to the state the boot CPU starts in.
	cpu_set_state_online(0);
	EXPECT_TRUE(cpu_report_death());
	EXPECT_TRUE(cpu_wait_death(0, 1));
}

/* No secondary CPU has an idle task until one can be forked for it. */
KTEST(smpboot, every_online_cpu_runs_its_own_idle_task)
{
	// idle_thread_get would make the task its CPU's running one again:
	// the scheduler's record is read instead.
	unsigned int cpu;
	char comm[16];
	for_each_online_cpu(cpu) {
		struct task_struct *idle = idle_task(static_cast<int>(cpu));
		ASSERT_TRUE(idle != nullptr);
		EXPECT_EQ(task_cpu(idle), cpu);
		EXPECT_TRUE(idle->flags & PF_IDLE);
		if (!cpu)
			continue;
		snprintf(comm, sizeof(comm), "swapper/%u", cpu);
		EXPECT_STREQ(idle->comm, comm);
		EXPECT_TRUE(idle != idle_task(0));
	}
	EXPECT_EQ(PTR_ERR(idle_thread_get(NR_CPUS)), -ENOMEM);
}
