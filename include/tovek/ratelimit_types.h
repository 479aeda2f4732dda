/*
 * The state of a rate limiter: at most burst messages per interval, the
 * rest counted and reported when the next interval begins. Small enough
 * for printk.h, which puts one at every rate-limited call site.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/jiffies.h>
#include <tovek/spinlock_types.h>

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10

/* The owner reports the suppressed count itself when it releases the state. */
#define RATELIMIT_MSG_ON_RELEASE (1UL << 0)

struct ratelimit_state {
	raw_spinlock_t lock;	// protects the rest
	int interval;		// jiffies; 0 turns limiting off
	int burst;		// messages allowed per interval
	int printed;		// allowed in the current interval
	int missed;		// suppressed since the last report
	unsigned long begin;	// start of the current interval; 0: not started
	unsigned long flags;
};

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init)                     \
	{                                                                          \
		.lock = __RAW_SPIN_LOCK_UNLOCKED(name.lock),                       \
		.interval = (interval_init),                                       \
		.burst = (burst_init),                                             \
		.printed = 0,                                                      \
		.missed = 0,                                                       \
		.begin = 0,                                                        \
		.flags = 0,                                                        \
	}

#define RATELIMIT_STATE_INIT_DISABLED \
	RATELIMIT_STATE_INIT(ratelimit_state, 0, DEFAULT_RATELIMIT_BURST)

#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
	struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

extern "C" {
/* Nonzero when the caller may print now; 0 when its message is suppressed. */
int ___ratelimit(struct ratelimit_state *rs, const char *func);
}

#define __ratelimit(state) ___ratelimit(state, __func__)
