/*
 * The sleepable-RCU grace period against a reader that sleeps inside its
 * section on another CPU (or on this one, on a single-CPU machine).
 */
#include <tovek/jiffies.h>
#include <tovek/ktest.h>
#include <tovek/ktest_cpus.h>
#include <tovek/ktest_wait.h>
#include <tovek/sched.h>
#include <tovek/srcu.h>
#include <tovek/timer.h>

namespace {

struct {
	struct srcu_struct domain;
	bool inside;
	bool updater_waits;
	bool left;
	struct ktest_cpu_thread th;
} sleeper;

/*
 * Inside its section, sleeps until the updater waits, and then more than
 * a second: however long a reader sleeps, the grace period waits for it.
 */
void sleeping_reader(void *)
{
	int idx = srcu_read_lock(&sleeper.domain);
	WRITE_ONCE(sleeper.inside, true);
	ktest_wait_until([] { return READ_ONCE(sleeper.updater_waits); }, 2000);
	schedule_timeout_uninterruptible(HZ + HZ / 5);
	WRITE_ONCE(sleeper.left, true);
	srcu_read_unlock(&sleeper.domain, idx);
}

} // namespace

KTEST(srcu, synchronize_waits_for_a_sleeping_reader)
{
	unsigned int cpus[2];
	unsigned int n = num_online_cpus() < 2 ? 1 : 2;
	if (!ktest_online_cpus(t, n, cpus))
		return;
	init_srcu_struct(&sleeper.domain);
	sleeper.inside = sleeper.updater_waits = sleeper.left = false;
	ASSERT_EQ(ktest_cpu_thread_start(&sleeper.th, cpus[n - 1], sleeping_reader, nullptr), 0);
	ASSERT_TRUE(ktest_wait_until([] { return READ_ONCE(sleeper.inside); }, 2000));

	WRITE_ONCE(sleeper.updater_waits, true);
	synchronize_srcu(&sleeper.domain);
	EXPECT_TRUE(READ_ONCE(sleeper.left));
	ASSERT_TRUE(ktest_cpu_thread_wait(&sleeper.th, 5000));
	// With no reader inside, the grace period has passed at once.
	ktest_timed(t, 3, [&](struct ktest *t) {
		unsigned long j = jiffies;
		synchronize_srcu(&sleeper.domain);
		EXPECT_LE(jiffies - j, 1UL);
	});
}
