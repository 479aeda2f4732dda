/*
 * Security-module hooks.
 * PENDING(lsm): the security modules. Until they exist each hook refuses an
 * unprivileged caller instead of allowing everything.
 */
#pragma once

extern "C" int security_syslog(int type);

struct timespec64;
struct timezone;

/* Whether the caller may set the time (ts) or the time zone (tz); either may be NULL. */
extern "C" int security_settime64(const struct timespec64 *ts, const struct timezone *tz);
