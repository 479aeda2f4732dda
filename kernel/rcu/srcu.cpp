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
	// A reader may sleep for as long as it likes: ending the grace period
	// before it leaves would free what it still reads. A long wait is
	// worth a warning, never a way out.
	unsigned long start = jiffies;
	bool warned = false;
	while (atomic_read(&ssp->readers)) {
		if (!warned && time_after(jiffies, start + 10 * HZ))
			warned = WARN(1, "synchronize_srcu: a reader has held the grace period for 10 s\n");
		schedule_timeout_uninterruptible(1);
	}
	smp_mb();
}
