/*
 * The architecture's time set-up: the timers the firmware describes are
 * probed, and the first of them becomes each CPU's tick.
 */
#include <tovek/clocksource/timer_probe.h>
#include <tovek/init.h>
#include <tovek/jiffies.h>
#include <tovek/kernel.h>
#include <tovek/clocksource/arm_arch_timer.h>

extern "C" unsigned long lpj_fine;
#include <tovek/time.h>

extern "C" void __init time_init(void)
{
	// PENDING(clk): of_clk_init (the clock framework).
	// PENDING(tick-broadcast): the hrtimer broadcast device.
	// PENDING(kvm): pv_time_init (paravirtual stolen time).
	timer_probe();
	unsigned long rate = arch_timer_get_rate();
	if (!rate)
		panic("Unable to initialise architected timer.\n");
	// The delay loop counts timer ticks: no measurement is needed.
	lpj_fine = rate / HZ;
}
