/*
 * The NTP state the timekeeper consults on every update.
 * PENDING(ntp): the NTP clock discipline and adjtimex. Until they exist the
 * clock is undisciplined: the tick has its nominal length, no leap second
 * is ever scheduled and there is no state to clear. These are the true
 * answers while nobody can steer the clock.
 */
#include <tovek/ktime.h>

#include "time_internal.h"

extern "C" {

u64 ntp_tick_length(void)
{
	return static_cast<u64>(NTP_INTERVAL_LENGTH) << NTP_SCALE_SHIFT;
}

int second_overflow(time64_t secs)
{
	return 0;
}

ktime_t ntp_get_next_leap(void)
{
	return KTIME_MAX;
}

void ntp_clear(void)
{
}

void ntp_init(void)
{
}

} // extern "C"
