/*
 * The interim sleepable-RCU grace period: wait for a moment when a
 * domain counts no reader. Readers on other CPUs may sleep inside their
 * section, so the updater sleeps too rather than spin.
 */
#include <tovek/bug.h>
#include <tovek/jiffies.h>
#include <tovek/sched.h>
#include <tovek/srcu.h>
#include <tovek/timer.h>

extern "C" void synchronize_srcu(struct srcu_struct *ssp)
{
	// The update before the count is read; the count read before what follows.
	smp_mb();
	unsigned long start = jiffies;
	while (atomic_read(&ssp->readers)) {
		if (WARN_ON(time_after(jiffies, start + HZ)))
			break;
		schedule_timeout_uninterruptible(1);
	}
	smp_mb();
}
