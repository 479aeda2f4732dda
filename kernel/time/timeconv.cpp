/*
 * Seconds since the epoch to a broken-down calendar date, by the
 * computational calendar whose year starts on March 1st: a handful of
 * multiplications, no loops, exact over the whole 64-bit range.
 */
#include <tovek/time64.h>

namespace {
constexpr s64 secs_per_day = 86400;
constexpr s64 secs_per_hour = 3600;
/* Moves day 0 far enough that every representable day is positive. */
constexpr u64 day_bias = 2305843009213814918ULL;
constexpr u64 year_bias = 6313183731940000ULL;
} // namespace

extern "C" void time64_to_tm(time64_t totalsecs, int offset, struct tm *result)
{
	s64 days = totalsecs / secs_per_day;
	s64 rem = totalsecs % secs_per_day + offset;

	while (rem < 0) {
		rem += secs_per_day;
		--days;
	}
	while (rem >= secs_per_day) {
		rem -= secs_per_day;
		++days;
	}

	result->tm_hour = static_cast<int>(rem / secs_per_hour);
	rem %= secs_per_hour;
	result->tm_min = static_cast<int>(rem / 60);
	result->tm_sec = static_cast<int>(rem % 60);

	// 1970-01-01 was a Thursday.
	int wday = static_cast<int>((days + 4) % 7);
	result->tm_wday = wday < 0 ? wday + 7 : wday;

	u64 u = static_cast<u64>(days) + day_bias;
	u64 n = 4 * u + 3;
	u64 century = n / 146097;
	u64 day_of_century = (n % 146097) / 4;
	u64 m = 2939745ULL * (4 * day_of_century + 3);
	u64 year_of_century = m >> 32;
	u64 day_of_year = (m & 0xffffffffULL) / 2939745 / 4;
	u64 year = 100 * century + year_of_century;
	bool leap = year_of_century ? !(year_of_century % 4) : !(century % 4);
	u64 x = 2141 * day_of_year + 132377;
	u64 month = x >> 16;
	u64 day = (x & 0xffff) / 2141;

	if (day_of_year >= 306) {
		month -= 12;
		year += 1;
		day_of_year -= 306;
	} else {
		day_of_year += 59 + leap;
	}
	year -= year_bias;

	result->tm_year = static_cast<long>(static_cast<s64>(year) - 1900);
	result->tm_mon = static_cast<int>(month);
	result->tm_mday = static_cast<int>(day + 1);
	result->tm_yday = static_cast<int>(day_of_year);
}
