/*
 * Waiting in a test for other tasks to get somewhere.
 */
#pragma once

#include <tovek/jiffies.h>
#include <tovek/timer.h>

/*
 * Sleeps a tick at a time until done() holds, for at most timeout_ms
 * worth of sleeps. Counting sleeps rather than reading the clock keeps a
 * host that held the machine for a while from using up the time-out at
 * once: every sleep still gives the awaited tasks their turn.
 */
template <typename Done> bool ktest_wait_until(Done done, unsigned int timeout_ms)
{
	for (unsigned long left = msecs_to_jiffies(timeout_ms); !done(); left--) {
		if (!left)
			return false;
		schedule_timeout_uninterruptible(1);
	}
	return true;
}
