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

struct task_struct;

/* A new task's security blob, and its release: no module keeps one yet. */
static inline int security_task_alloc(struct task_struct *, unsigned long) { return 0; }
static inline void security_task_free(struct task_struct *) {}
