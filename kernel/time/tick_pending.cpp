/*
 * What the high-resolution timers ask of the clock event devices and the
 * tick.
 * PENDING: clock event devices, the one-shot tick and the tickless tick.
 * Until they exist no CPU has a device to program: programming fails,
 * one-shot mode is never active and never becomes possible, so every CPU
 * stays in tick-driven low-resolution mode.
 */
#include <tovek/errno.h>
#include <tovek/ktime.h>

#include "time_internal.h"

extern "C" {

int tick_program_event(ktime_t expires, int force)
{
	return -ENODEV;
}

int tick_oneshot_mode_active(void)
{
	return 0;
}

int tick_check_oneshot_change(int allow_nohz)
{
	return 0;
}

int tick_init_highres(void)
{
	return -ENODEV;
}

} // extern "C"
