/* What user space sees of real-time clocks: the broken-down time they read and set. */
#pragma once

struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;	// 0-11
	int tm_year;	// years since 1900
	int tm_wday;	// 0 = Sunday
	int tm_yday;	// 0-365
	int tm_isdst;
};
