/*
 * The idle loop: requests for polling are counted and an unbalanced
 * release cannot leave the CPUs polling; an idle secondary CPU wakes for
 * a remote wake-up, in its idle state and while polling, and a polling
 * CPU notices work without an interrupt; forced idle lasts until its
 * timer fires.
 */
#include <tovek/completion.h>
#include <tovek/jiffies.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/sched.h>
#include <tovek/sched/idle.h>
#include <tovek/tick.h>
#include <tovek/timekeeping.h>
#include <tovek/timer.h>
#include "../sched.h"
#include "ktask.h"

/* ktest.expect.force_poll is 1 on a boot given "nohlt". */
KTEST(idle, boot_option_sets_polling)
{
	unsigned long long want = 0;
	ktest_param_ull("ktest.expect.force_poll", &want);
	EXPECT_EQ(static_cast<unsigned long long>(READ_ONCE(cpu_idle_force_poll)), want);
}

KTEST(idle, poll_requests_are_counted)
{
	int base = READ_ONCE(cpu_idle_force_poll);
	cpu_idle_poll_ctrl(true);
	cpu_idle_poll_ctrl(true);
	EXPECT_EQ(READ_ONCE(cpu_idle_force_poll), base + 2);
	cpu_idle_poll_ctrl(false);
	EXPECT_EQ(READ_ONCE(cpu_idle_force_poll), base + 1);
	cpu_idle_poll_ctrl(false);
	EXPECT_EQ(READ_ONCE(cpu_idle_force_poll), base);
	if (base)
		return;
	// One release too many must not make the count non-zero (polling for good).
	ktest_capture_start();
	cpu_idle_poll_ctrl(false);
	ktest_capture_stop();
	EXPECT_EQ(READ_ONCE(cpu_idle_force_poll), 0);
}

namespace {
struct sleeper {
	struct completion go, done;
	int ran_on;
};

void sleep_then_record(void *arg)
{
	auto *s = static_cast<struct sleeper *>(arg);
	wait_for_completion(&s->go);
	s->ran_on = static_cast<int>(smp_processor_id());
	complete(&s->done);
}

/* Waits until cpu runs its idle task; false after a second. */
bool wait_cpu_idle(int cpu)
{
	for (int i = 0; i < 1000; i++) {
		if (idle_cpu(cpu))
			return true;
		msleep(1);
	}
	return false;
}

/*
 * A task bound to another CPU sleeps there; the CPU goes idle, then
 * between(cpu) runs, then the task is woken from here and must run there.
 */
template <typename F> void wake_remote_sleeper(struct ktest *t, F between)
{
	if (num_online_cpus() < 2) {
		ktest_skip(t, "needs a second online CPU (--smp 4)");
		return;
	}
	int cpu = static_cast<int>(cpumask_any_but(cpu_online_mask, smp_processor_id()));
	struct sleeper s = {};
	init_completion(&s.go);
	init_completion(&s.done);
	s.ran_on = -1;
	struct task_struct *p = ktask_create(sleep_then_record, &s, "ktest-idle", 0);
	ASSERT_TRUE(p != nullptr);
	ASSERT_EQ(set_cpus_allowed_ptr(p, cpumask_of(static_cast<unsigned int>(cpu))), 0);
	ktask_start(p);
	ASSERT_TRUE(ktask_wait_asleep(p, 2000));
	EXPECT_TRUE(wait_cpu_idle(cpu));
	// Long enough to settle in its wait, with the tick stopped if it may.
	msleep(30);
	between(cpu);

	complete(&s.go);
	EXPECT_NE(wait_for_completion_timeout(&s.done, HZ), 0UL);
	EXPECT_EQ(s.ran_on, cpu);
	ASSERT_TRUE(ktask_wait_dead(p, 2000));
	ktask_free(p);
}
} // namespace

KTEST(idle, idle_secondary_wakes_for_remote_wakeup)
{
	wake_remote_sleeper(t, [](int) {});
}

KTEST(idle, polling_secondary_notices_work_without_interrupt)
{
	cpu_idle_poll_ctrl(true);
	wake_remote_sleeper(t, [t](int cpu) {
		// Polling keeps the tick running.
		EXPECT_FALSE(tick_nohz_tick_stopped_cpu(cpu));
		// A flag set without the reschedule interrupt: only a poller sees
		// it, leaves its loop and schedules, which clears it.
		struct task_struct *idle = idle_task(cpu);
		set_tsk_thread_flag(idle, TF_NEED_RESCHED);
		bool cleared = false;
		for (int i = 0; i < 500 && !cleared; i++) {
			msleep(1);
			cleared = !test_tsk_need_resched(idle);
		}
		EXPECT_TRUE(cleared);
	});
	cpu_idle_poll_ctrl(false);
}

KTEST(idle, forced_idle_lasts_until_its_timer)
{
	ktime_t start = ktime_get();
	// The runner is no real-time injector: the preconditions only warn.
	ktest_capture_start();
	play_idle_precise(10 * NSEC_PER_MSEC, 0);
	ktest_capture_stop();
	EXPECT_GE(ktime_get() - start, static_cast<ktime_t>(10 * NSEC_PER_MSEC));
	EXPECT_FALSE(current->flags & PF_IDLE);
	EXPECT_FALSE(is_idle_task(current));
}
