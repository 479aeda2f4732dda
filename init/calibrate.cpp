/*
 * How many delay-loop units pass in one tick. The delay unit is a count
 * of the architected timer, so the value normally comes from the timer's
 * rate; a measurement remains for when no rate is known.
 */
#include <tovek/delay.h>
#include <tovek/init.h>
#include <tovek/jiffies.h>
#include <tovek/kstrtox.h>
#include <tovek/percpu.h>
#include <tovek/printk.h>
#include <tovek/sched.h>

extern "C" {
unsigned long preset_lpj;
unsigned long lpj_fine;
void calibrate_delay(void);
}

namespace {

DEFINE_PER_CPU(unsigned long, cpu_loops_per_jiffy);

int __init lpj_setup(char *str)
{
	preset_lpj = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("lpj=", lpj_setup);

/* No build knows a value ahead of time. */
unsigned long calibrate_delay_is_known(void)
{
	return 0;
}

void calibration_delay_done(void)
{
}

void wait_for_tick_edge(void)
{
	unsigned long start = jiffies;
	while (jiffies == start)
		cpu_relax();
}

constexpr unsigned long LPS_PREC = 8;

/* Finds the largest delay that still fits in one tick, to 8 bits of precision. */
unsigned long calibrate_delay_converge(void)
{
	unsigned long lpj, lpj_base, trials = 0, band = 0, chop_limit, loopadd, loopadd_base;

	// Coarse: ever longer runs until the tick moves on.
	wait_for_tick_edge();
	unsigned long ticks = jiffies;
	// Band k is used for 2^k runs; the first run already uses band 1.
	for (unsigned long counter = 0; ticks == jiffies;) {
		if (++counter == (1UL << band)) {
			band++;
			counter = 0;
		}
		__delay(4096 * band);
		trials += band;
	}
	// The last band overshot: take it back.
	trials -= band;
	loopadd_base = 4096 * band;
	lpj_base = 4096 * trials;

recalibrate:
	lpj = lpj_base;
	loopadd = loopadd_base;
	chop_limit = lpj >> LPS_PREC;
	while (loopadd > chop_limit) {
		lpj += loopadd;
		wait_for_tick_edge();
		ticks = jiffies;
		__delay(lpj);
		if (jiffies != ticks)
			lpj -= loopadd;
		loopadd >>= 1;
	}
	// Every trial fitted: the start was far too low.
	if (lpj + loopadd * 2 == lpj_base + loopadd_base * 2) {
		lpj_base = lpj;
		loopadd_base <<= 2;
		goto recalibrate;
	}
	return lpj;
}

bool printed;

} // namespace

void calibrate_delay(void)
{
	unsigned long lpj;
	unsigned int this_cpu = smp_processor_id();

	if (per_cpu(cpu_loops_per_jiffy, this_cpu)) {
		lpj = per_cpu(cpu_loops_per_jiffy, this_cpu);
		if (!printed)
			pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
	} else if (preset_lpj) {
		lpj = preset_lpj;
		if (!printed)
			pr_info("Calibrating delay loop (skipped) preset value.. ");
	} else if (!printed && lpj_fine) {
		lpj = lpj_fine;
		pr_info("Calibrating delay loop (skipped), value calculated using timer frequency.. ");
	} else if ((lpj = calibrate_delay_is_known())) {
		;
	} else {
		if (!printed)
			pr_info("Calibrating delay loop... ");
		lpj = calibrate_delay_converge();
	}
	per_cpu(cpu_loops_per_jiffy, this_cpu) = lpj;
	if (!printed)
		pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / HZ), (lpj / (5000 / HZ)) % 100, lpj);
	loops_per_jiffy = lpj;
	printed = true;
	calibration_delay_done();
}
