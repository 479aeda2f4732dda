/*
 * The scheduler's clock: the local clock, the same on every CPU, held at
 * 0 until the boot path has set up the counter behind it, so that the
 * runqueue clocks never step from a provisional source to the real one.
 */
#include <tovek/compiler.h>
#include <tovek/init.h>
#include <tovek/sched_clock.h>

extern "C" {

int sched_clock_running;

void __init sched_clock_init(void)
{
	WRITE_ONCE(sched_clock_running, 1);
	generic_sched_clock_init();
}

u64 sched_clock_cpu(int)
{
	if (!READ_ONCE(sched_clock_running))
		return 0;
	return sched_clock();
}

u64 running_clock(void)
{
	return sched_clock();
}

} // extern "C"
