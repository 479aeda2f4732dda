/*
 * The tick count: HZ ticks per second. Comparisons go through time_after
 * and friends, which stay right when the counter wraps.
 */
#pragma once

#include <tovek/types.h>
#include <asm/sysreg.h>

#define HZ 100

/*
 * PENDING: the tick. Until the timer interrupt advances jiffies_64, the
 * count is derived from the architected counter, which runs from reset
 * at a fixed rate; it reads the same way and cannot be written.
 */
static inline u64 __jiffies_from_counter(void)
{
	u64 per_tick = read_sysreg(cntfrq_el0) / HZ;
	return per_tick ? read_sysreg(cntvct_el0) / per_tick : 0;
}
#define jiffies_64 (__jiffies_from_counter())
#define jiffies (static_cast<unsigned long>(__jiffies_from_counter()))

static inline u64 get_jiffies_64(void)
{
	return jiffies_64;
}

#define time_after(a, b) (static_cast<long>((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) (static_cast<long>((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)

#define MAX_JIFFY_OFFSET ((~0UL >> 1) - 1)

/* Rounds up: a wait is never shorter than asked. */
static inline unsigned long msecs_to_jiffies(unsigned int m)
{
	return (static_cast<unsigned long>(m) + (1000 / HZ) - 1) / (1000 / HZ);
}

static inline unsigned int jiffies_to_msecs(unsigned long j)
{
	return static_cast<unsigned int>(j * (1000 / HZ));
}
