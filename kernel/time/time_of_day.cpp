/*
 * The time-of-day calls (gettimeofday, settimeofday) and the user copies
 * of the time structures. Setting the time or the zone needs the caller's
 * CAP_SYS_TIME, checked by the security hook.
 * PENDING(ntp): adjtimex, with the NTP clock discipline.
 * PENDING(procfs): /proc/timer_list and its console variant.
 */
#include <asm/uaccess.h>
#include <tovek/errno.h>
#include <tovek/security.h>
#include <tovek/syscalls.h>
#include <tovek/time.h>
#include <tovek/timekeeper_internal.h>
#include <tovek/timekeeping.h>

namespace {
/* The first zone setting without a time also shifts a local-time hardware clock once. */
bool first_tz_set = true;
constexpr int max_minutes_west = 15 * 60;
} // namespace

extern "C" {

int get_timespec64(struct timespec64 *ts, const struct __kernel_timespec *uts)
{
	struct __kernel_timespec kts;

	if (copy_from_user(&kts, uts, sizeof(kts)))
		return -EFAULT;
	ts->tv_sec = kts.tv_sec;
	ts->tv_nsec = static_cast<long>(kts.tv_nsec);
	return 0;
}

int put_timespec64(const struct timespec64 *ts, struct __kernel_timespec *uts)
{
	struct __kernel_timespec kts = { ts->tv_sec, ts->tv_nsec };

	return copy_to_user(uts, &kts, sizeof(kts)) ? -EFAULT : 0;
}

int get_itimerspec64(struct itimerspec64 *it, const struct __kernel_itimerspec *uit)
{
	int ret = get_timespec64(&it->it_interval, &uit->it_interval);

	return ret ? ret : get_timespec64(&it->it_value, &uit->it_value);
}

int put_itimerspec64(const struct itimerspec64 *it, struct __kernel_itimerspec *uit)
{
	int ret = put_timespec64(&it->it_interval, &uit->it_interval);

	return ret ? ret : put_timespec64(&it->it_value, &uit->it_value);
}

int get_old_timespec32(struct timespec64 *ts, const struct old_timespec32 *uts)
{
	struct old_timespec32 kts;

	if (copy_from_user(&kts, uts, sizeof(kts)))
		return -EFAULT;
	ts->tv_sec = kts.tv_sec;
	ts->tv_nsec = kts.tv_nsec;
	return 0;
}

int put_old_timespec32(const struct timespec64 *ts, struct old_timespec32 *uts)
{
	struct old_timespec32 kts = { static_cast<s32>(ts->tv_sec), static_cast<s32>(ts->tv_nsec) };

	return copy_to_user(uts, &kts, sizeof(kts)) ? -EFAULT : 0;
}

int do_sys_settimeofday64(const struct timespec64 *tv, const struct timezone *tz)
{
	if (tv && !timespec64_valid(tv))
		return -EINVAL;

	int error = security_settime64(tv, tz);
	if (error)
		return error;

	if (tz) {
		if (tz->tz_minuteswest > max_minutes_west || tz->tz_minuteswest < -max_minutes_west)
			return -EINVAL;
		sys_tz = *tz;
		update_vsyscall_tz();
		if (first_tz_set) {
			first_tz_set = false;
			if (!tv)
				timekeeping_warp_clock();
		}
	}
	if (tv)
		return do_settimeofday64(tv);
	return 0;
}

long sys_gettimeofday(struct __kernel_old_timeval *tv, struct timezone *tz)
{
	if (tv) {
		struct timespec64 ts;

		ktime_get_real_ts64(&ts);
		struct __kernel_old_timeval ktv = { ts.tv_sec, ts.tv_nsec / NSEC_PER_USEC };
		if (copy_to_user(tv, &ktv, sizeof(ktv)))
			return -EFAULT;
	}
	if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
		return -EFAULT;
	return 0;
}

long sys_settimeofday(const struct __kernel_old_timeval *tv, const struct timezone *tz)
{
	struct timespec64 new_ts;
	struct timezone new_tz;

	if (tv) {
		struct __kernel_old_timeval ktv;

		if (copy_from_user(&ktv, tv, sizeof(ktv)))
			return -EFAULT;
		if (ktv.tv_sec < 0 || ktv.tv_usec < 0 || ktv.tv_usec >= USEC_PER_SEC)
			return -EINVAL;
		new_ts.tv_sec = ktv.tv_sec;
		new_ts.tv_nsec = static_cast<long>(ktv.tv_usec * NSEC_PER_USEC);
	}
	if (tz && copy_from_user(&new_tz, tz, sizeof(new_tz)))
		return -EFAULT;
	return do_sys_settimeofday64(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

} // extern "C"

SYSCALL_WRAPPER(gettimeofday, sys_gettimeofday)
SYSCALL_WRAPPER(settimeofday, sys_settimeofday)
