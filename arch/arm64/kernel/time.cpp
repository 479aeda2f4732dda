/*
 * The architecture's time set-up: the timers the firmware describes are
 * probed, and the first of them becomes each CPU's tick.
 */
#include <tovek/clocksource/timer_probe.h>
#include <tovek/init.h>
#include <tovek/time.h>

extern "C" void __init time_init(void)
{
	// PENDING: of_clk_init (the clock framework), the hrtimer broadcast
	// device and the delay-loop calibration from the timer's rate.
	timer_probe();
}
