/*
 * Fixed conversions between the kernel's time units at HZ 100, the
 * seconds-and-nanoseconds arithmetic and the date-to-seconds conversion.
 * Everything that turns a duration into jiffies rounds up.
 */
#include <tovek/bug.h>
#include <tovek/jiffies.h>
#include <tovek/ktime.h>
#include <tovek/time64.h>

namespace {
constexpr u64 nsec_per_jiffy = NSEC_PER_SEC / HZ;
/* Beyond this many seconds a duration no longer fits the jiffies range. */
constexpr u64 max_sec_in_jiffies = 2748779067ULL;
/* ceil(ns / 10 ms) as a multiply and shift: (ns + 9999999) * 2^54 / 10^7. */
constexpr u64 nsec_jiffy_mult = 1801439851ULL;
constexpr unsigned int nsec_jiffy_shift = 54;
/* u above this (the 32-bit truncation of JIFFIES_INFINITE * 10^4) counts as forever. */
constexpr unsigned int usecs_infinite_limit = 4294947296U;

unsigned long ns_fraction_to_jiffies(u64 nsec)
{
	return static_cast<unsigned long>(((nsec + nsec_per_jiffy - 1) * nsec_jiffy_mult) >>
					  nsec_jiffy_shift);
}
} // namespace

extern "C" {

unsigned int jiffies_to_msecs(unsigned long j)
{
	return static_cast<unsigned int>(j * (MSEC_PER_SEC / HZ));
}

unsigned int jiffies_to_usecs(unsigned long j)
{
	return static_cast<unsigned int>(j * (USEC_PER_SEC / HZ));
}

unsigned long __msecs_to_jiffies(unsigned int m)
{
	if (static_cast<int>(m) < 0)
		return JIFFIES_INFINITE;
	return (static_cast<unsigned long>(m) + (MSEC_PER_SEC / HZ) - 1) / (MSEC_PER_SEC / HZ);
}

unsigned long __usecs_to_jiffies(unsigned int u)
{
	if (u > usecs_infinite_limit)
		return JIFFIES_INFINITE;
	return (static_cast<unsigned long>(u) + (USEC_PER_SEC / HZ) - 1) / (USEC_PER_SEC / HZ);
}

unsigned long timespec64_to_jiffies(const struct timespec64 *value)
{
	u64 sec = static_cast<u64>(value->tv_sec);
	u64 nsec = static_cast<u64>(value->tv_nsec);

	if (sec > max_sec_in_jiffies) {
		sec = max_sec_in_jiffies + 1;
		nsec = 0;
	}
	return sec * HZ + ns_fraction_to_jiffies(nsec);
}

void jiffies_to_timespec64(unsigned long j, struct timespec64 *value)
{
	u64 ns = static_cast<u64>(j) * nsec_per_jiffy;

	value->tv_sec = static_cast<time64_t>(ns / NSEC_PER_SEC);
	value->tv_nsec = static_cast<long>(ns % NSEC_PER_SEC);
}

unsigned long timeval_to_jiffies(const struct timeval *value)
{
	u64 sec = static_cast<u64>(value->tv_sec);
	u64 usec = static_cast<u64>(value->tv_usec);

	if (sec > max_sec_in_jiffies) {
		sec = max_sec_in_jiffies + 1;
		usec = 0;
	}
	return sec * HZ + ns_fraction_to_jiffies(usec * NSEC_PER_USEC);
}

void jiffies_to_timeval(unsigned long j, struct timeval *value)
{
	u64 ns = static_cast<u64>(j) * nsec_per_jiffy;

	value->tv_sec = static_cast<s64>(ns / NSEC_PER_SEC);
	value->tv_usec = static_cast<s64>(ns % NSEC_PER_SEC / NSEC_PER_USEC);
}

u64 jiffies64_to_nsecs(u64 j)
{
	return j * nsec_per_jiffy;
}

u64 jiffies64_to_msecs(u64 j)
{
	return j * (MSEC_PER_SEC / HZ);
}

unsigned long nsecs_to_jiffies(u64 n)
{
	return static_cast<unsigned long>(n / nsec_per_jiffy);
}

u64 nsecs_to_jiffies64(u64 n)
{
	return n / nsec_per_jiffy;
}

u64 nsec_to_clock_t(u64 n)
{
	return n / (NSEC_PER_SEC / USER_HZ);
}

void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec)
{
	// Whole seconds at once, then at most one step to fix the sign.
	sec += nsec / NSEC_PER_SEC;
	nsec %= NSEC_PER_SEC;
	if (nsec < 0) {
		nsec += NSEC_PER_SEC;
		sec--;
	}
	ts->tv_sec = sec;
	ts->tv_nsec = static_cast<long>(nsec);
}

struct timespec64 ns_to_timespec64(s64 nsec)
{
	struct timespec64 ts = { 0, 0 };

	if (!nsec)
		return ts;
	ts.tv_sec = nsec / NSEC_PER_SEC;
	s64 rem = nsec % NSEC_PER_SEC;
	if (rem < 0) {
		ts.tv_sec--;
		rem += NSEC_PER_SEC;
	}
	ts.tv_nsec = static_cast<long>(rem);
	return ts;
}

struct timeval ns_to_timeval(s64 nsec)
{
	struct timespec64 ts = ns_to_timespec64(nsec);

	return { ts.tv_sec, ts.tv_nsec / NSEC_PER_USEC };
}

struct timespec64 timespec64_add_safe(struct timespec64 lhs, struct timespec64 rhs)
{
	struct timespec64 res;
	time64_t sec = static_cast<time64_t>(static_cast<u64>(lhs.tv_sec) +
					     static_cast<u64>(rhs.tv_sec));

	set_normalized_timespec64(&res, sec, static_cast<s64>(lhs.tv_nsec) + rhs.tv_nsec);
	if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec) {
		res.tv_sec = TIME64_MAX;
		res.tv_nsec = 0;
	}
	return res;
}

struct timespec64 timespec_trunc(struct timespec64 t, unsigned int gran)
{
	if (gran == 1)
		return t;
	if (gran == NSEC_PER_SEC) {
		t.tv_nsec = 0;
	} else if (gran > 1 && gran < NSEC_PER_SEC) {
		t.tv_nsec -= t.tv_nsec % gran;
	} else {
		WARN(1, "illegal file time granularity: %u", gran);
	}
	return t;
}

ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs)
{
	ktime_t res = static_cast<ktime_t>(static_cast<u64>(lhs) + static_cast<u64>(rhs));

	if (res < 0 || res < lhs || res < rhs)
		res = KTIME_MAX;
	return res;
}

/*
 * Gauss' algorithm, counting the year from March so that the leap day is
 * the year's last. Hour 24 and second 60 roll into the next unit.
 */
time64_t mktime64(unsigned int year0, unsigned int mon0, unsigned int day, unsigned int hour,
		  unsigned int min, unsigned int sec)
{
	int mon = static_cast<int>(mon0) - 2;
	s64 year = year0;

	if (mon <= 0) {
		mon += 12;
		year -= 1;
	}
	s64 days = year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day + year * 365 - 719499;
	return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

} // extern "C"
