/*
 * The global load average: three exponentially decaying averages of the
 * tasks that are runnable or in uninterruptible sleep, sampled every five
 * seconds, in fixed point with 11 fraction bits.
 */
#pragma once

#include <tovek/jiffies.h>
#include <tovek/types.h>

#define FSHIFT 11
#define FIXED_1 (1UL << FSHIFT)
/* One sample window: five seconds and one tick, so that it drifts against periodic loads. */
#define LOAD_FREQ (5 * HZ + 1)
/* exp(-5 s / 1 min), exp(-5 s / 5 min), exp(-5 s / 15 min) in fixed point. */
#define EXP_1 1884
#define EXP_5 2014
#define EXP_15 2037

#define LOAD_INT(x) ((x) >> FSHIFT)
#define LOAD_FRAC(x) LOAD_INT(((x) & (FIXED_1 - 1)) * 100)

extern "C" {
extern unsigned long avenrun[3];
/* loads[i] = (avenrun[i] + offset) << shift. */
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
/* The timekeeping CPU's step, once per tick. */
void calc_global_load(void);
/* The tick of this CPU stops or restarts. */
void calc_load_nohz_start(void);
void calc_load_nohz_stop(void);
}

/* One window's step of an average with factor exp towards active (both fixed point). */
static inline unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
	unsigned long newload = load * exp + active * (FIXED_1 - exp);
	// Rounding up while the load rises lets it reach the target.
	if (active >= load)
		newload += FIXED_1 - 1;
	return newload / FIXED_1;
}

/* n windows at once: the factor raised to the n-th power in fixed point. */
extern "C" unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n);
