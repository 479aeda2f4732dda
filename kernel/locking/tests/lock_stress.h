/*
 * The frame of a lock stress on four CPUs: a thread bound to each CPU
 * runs rounds of the test's critical section until it has run enough of
 * them and the test has seen every path it looks for, or until a
 * deadline, which the test then finds passed. The test's stress object
 * must be static (on a time-out its threads still run) and provides
 *
 *	struct lock_stress run;		the frame's own state
 *	bool round(unsigned int me, unsigned long round);
 *		one round on thread me; true when the round counts toward
 *		the updates the test sums afterwards
 *	bool seen_all() const;		every path looked for came into play
 */
#pragma once

#include <tovek/ktest.h>
#include <tovek/ktest_cpus.h>
#include <tovek/sched.h>
#include <tovek/sched_clock.h>
#include <tovek/time64.h>

constexpr unsigned int lock_stress_cpus = 4;

struct lock_stress {
	unsigned long min_rounds;
	u64 deadline;
	unsigned long counted[lock_stress_cpus]; // each thread's counted rounds so far
	struct ktest_cpu_thread th[lock_stress_cpus];

	unsigned long total() const
	{
		unsigned long sum = 0;
		for (unsigned long c : counted)
			sum += c;
		return sum;
	}
};

template <auto &S>
void lock_stress_thread(void *arg)
{
	unsigned int me = static_cast<unsigned int>(reinterpret_cast<unsigned long>(arg));
	for (unsigned long rounds = 1;; rounds++) {
		if (S.round(me, rounds - 1))
			S.run.counted[me]++;
		if ((rounds >= S.run.min_rounds && S.seen_all()) || local_clock() > S.run.deadline)
			break;
		// A locker that never sleeps would keep the CPU's other work out.
		if (rounds % 64 == 0)
			cond_resched();
	}
}

/*
 * Runs stress S on four online CPUs, each thread for at least min_rounds:
 * false when fewer CPUs are online (the case is skipped) or a thread did
 * not return in time (the case fails). The caller zeroes S and sets
 * up its lock.
 */
template <auto &S>
bool lock_stress_run(struct ktest *t, unsigned long min_rounds)
{
	unsigned int cpus[lock_stress_cpus];
	if (!ktest_online_cpus(t, lock_stress_cpus, cpus))
		return false;
	S.run.min_rounds = min_rounds;
	S.run.deadline = local_clock() + 10 * NSEC_PER_SEC;
	return EXPECT_TRUE(ktest_cpu_threads_run(S.run.th, cpus, lock_stress_cpus,
						 lock_stress_thread<S>, 20000));
}
