/*
 * The jiffies clocksource: the tick count read as a counter. It is always
 * there, so the timekeeper has something to read before any hardware
 * counter registers, and it never serves high resolution.
 */
#include <tovek/clocksource.h>
#include <tovek/init.h>
#include <tovek/jiffies.h>
#include <tovek/string.h>
#include <tovek/time64.h>

namespace {
/* One jiffy in ns, shifted so NTP steering has fraction bits to work with. */
constexpr u32 jiffies_shift = 8;
constexpr u32 nsec_per_jiffy = NSEC_PER_SEC / HZ;

u64 jiffies_read(struct clocksource *)
{
	return static_cast<u64>(jiffies);
}

struct clocksource refined_jiffies;
} // namespace

struct clocksource clocksource_jiffies = {
	.read = jiffies_read,
	.mask = CLOCKSOURCE_MASK(32),
	.mult = nsec_per_jiffy << jiffies_shift,
	.shift = jiffies_shift,
	.max_cycles = 10,
	.name = "jiffies",
	.rating = 1,
};

static_assert(NSEC_PER_SEC / HZ << jiffies_shift == 2560000000ULL);

extern "C" struct clocksource *clocksource_default_clock(void)
{
	return &clocksource_jiffies;
}

namespace {
int __init init_jiffies_clocksource(void)
{
	return __clocksource_register_scale(&clocksource_jiffies, 1, 0);
}
core_initcall(init_jiffies_clocksource);
} // namespace

/* For platforms that know their real tick rate: a jiffies counter with the true length of a tick. */
extern "C" int register_refined_jiffies(long cycles_per_second)
{
	u64 cps = static_cast<u64>(cycles_per_second);

	refined_jiffies = clocksource_jiffies;
	refined_jiffies.name = "refined-jiffies";
	refined_jiffies.rating++;
	refined_jiffies.list = {};

	u64 cycles_per_tick = (cps + HZ / 2) / HZ;
	u64 shift_hz = ((cps << 8) + cycles_per_tick / 2) / cycles_per_tick;
	u64 nsec_per_tick = ((static_cast<u64>(NSEC_PER_SEC) << 8) + shift_hz / 2) / shift_hz;

	refined_jiffies.mult = static_cast<u32>(nsec_per_tick << jiffies_shift);
	return __clocksource_register_scale(&refined_jiffies, 1, 0);
}

#include <tovek/seqlock.h>
#include <tovek/spinlock.h>

#include "time_internal.h"

DEFINE_RAW_SPINLOCK(jiffies_lock);
seqcount_t jiffies_seq;

extern "C" volatile u64 jiffies_64 = INITIAL_JIFFIES;
