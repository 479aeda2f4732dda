/*
 * Clocksources: free-running counters the timekeeper reads to measure
 * time. The registry turns each counter's frequency into a cycles-to-ns
 * multiplier and shift, keeps the counters ordered by rating and hands the
 * best one to the timekeeper.
 */
#pragma once

#include <tovek/list.h>
#include <tovek/types.h>

struct module;

enum vdso_clock_mode {
	VDSO_CLOCKMODE_NONE = 0,
	VDSO_CLOCKMODE_ARCHTIMER = 1,
	VDSO_CLOCKMODE_MAX = 2,
	VDSO_CLOCKMODE_TIMENS = 0x7fffffff,
};

#define CS_CONTINUOUS 0x01UL
#define CS_HRES_OK 0x20UL
#define CS_UNSTABLE 0x40UL
#define CS_RUNS_IN_SUSPEND 0x80UL

/* The longest name the override and the sysfs files compare, with its terminator. */
#define CS_NAME_LEN 32

#define CLOCKSOURCE_MASK(bits) ((bits) >= 64 ? ~0ULL : (1ULL << (bits)) - 1)

struct clocksource {
	u64 (*read)(struct clocksource *cs);
	u64 mask;
	u32 mult;
	u32 shift;
	u64 max_idle_ns;
	u32 maxadj;
	u64 max_cycles;
	const char *name;
	struct list_head list;
	int rating;
	enum vdso_clock_mode vdso_clock_mode;
	unsigned long flags;
	int (*enable)(struct clocksource *cs);
	void (*disable)(struct clocksource *cs);
	void (*suspend)(struct clocksource *cs);
	void (*resume)(struct clocksource *cs);
	void (*mark_unstable)(struct clocksource *cs);
	void (*tick_stable)(struct clocksource *cs);
	struct module *owner;
};

/* cycles * mult >> shift; the caller keeps cycles within max_cycles. */
static inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift)
{
	return static_cast<s64>((cycles * mult) >> shift);
}

extern "C" {
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles);
void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq);
int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq);
void clocksource_change_rating(struct clocksource *cs, int rating);
int clocksource_unregister(struct clocksource *cs);
void clocksource_suspend(void);
void clocksource_resume(void);
void clocksource_mark_unstable(struct clocksource *cs);
void clocksource_touch_watchdog(void);
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt);
int register_refined_jiffies(long cycles_per_second);
struct clocksource *clocksource_default_clock(void);
}

static inline int clocksource_register_hz(struct clocksource *cs, u32 hz)
{
	return __clocksource_register_scale(cs, 1, hz);
}

static inline int clocksource_register_khz(struct clocksource *cs, u32 khz)
{
	return __clocksource_register_scale(cs, 1000, khz);
}

/* For clocksources that bring their own mult and shift. */
static inline int clocksource_register(struct clocksource *cs)
{
	return __clocksource_register_scale(cs, 1, 0);
}
