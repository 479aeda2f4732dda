/*
 * The local clock: nanoseconds from a free-running counter a timer driver
 * registers (jiffies until one does). Readers never lock: the epoch is
 * kept twice, and the writer updates one copy while readers use the
 * other, picked by the low bit of a sequence count. A periodic hrtimer
 * moves the epoch on before the counter can wrap past it.
 */
#define pr_fmt(fmt) "sched_clock: " fmt

#include <tovek/bug.h>
#include <tovek/clocksource.h>
#include <tovek/hrtimer.h>
#include <asm/irqflags.h>
#include <tovek/jiffies.h>
#include <tovek/printk.h>
#include <tovek/sched_clock.h>

#include "sched_clock_internal.h"

static u64 jiffy_sched_clock_read(void)
{
	// Counts from zero: jiffies start a little before the 32-bit wrap.
	return static_cast<u64>(jiffies - INITIAL_JIFFIES);
}

static struct clock_data cd = {
	.read_data = { { .epoch_ns = 0, .epoch_cyc = 0, .sched_clock_mask = 0,
			 .read_sched_clock = jiffy_sched_clock_read, .mult = NSEC_PER_SEC / HZ, .shift = 0 } },
	.actual_read_sched_clock = jiffy_sched_clock_read,
};

static struct hrtimer sched_clock_timer;
static bool sched_clock_timer_ready;

static __always_inline u64 cyc_to_ns(u64 cyc, u32 mult, u32 shift)
{
	return (cyc * mult) >> shift;
}

u64 sched_clock_read_data(struct clock_data *c)
{
	u64 cyc, res;
	unsigned int seq;
	do {
		seq = READ_ONCE(c->seq);
		smp_rmb();
		struct clock_read_data *rd = &c->read_data[seq & 1];
		cyc = (rd->read_sched_clock() - rd->epoch_cyc) & rd->sched_clock_mask;
		res = rd->epoch_ns + cyc_to_ns(cyc, rd->mult, rd->shift);
		smp_rmb();
	} while (READ_ONCE(c->seq) != seq);
	return res;
}

extern "C" u64 sched_clock(void)
{
	return sched_clock_read_data(&cd);
}

/* Copy 1 first, so that readers have a consistent copy while copy 0 changes. */
static void update_clock_read_data(struct clock_data *c, const struct clock_read_data *rd)
{
	c->read_data[1] = *rd;
	smp_wmb();
	WRITE_ONCE(c->seq, c->seq + 1);
	smp_wmb();
	c->read_data[0] = *rd;
	smp_wmb();
	WRITE_ONCE(c->seq, c->seq + 1);
}

static void update_sched_clock(struct clock_data *c)
{
	struct clock_read_data rd = c->read_data[0];
	u64 cyc = c->actual_read_sched_clock();
	u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
	rd.epoch_ns = ns;
	rd.epoch_cyc = cyc;
	update_clock_read_data(c, &rd);
}

static enum hrtimer_restart sched_clock_poll(struct hrtimer *hrt)
{
	update_sched_clock(&cd);
	hrtimer_forward_now(hrt, cd.wrap_kt);
	return HRTIMER_RESTART;
}

void sched_clock_register_on(struct clock_data *c, u64 (*read)(void), int bits, unsigned long rate)
{
	WARN_ON(!irqs_disabled());
	if (c->rate > rate)
		return;

	u32 new_mult, new_shift;
	clocks_calc_mult_shift(&new_mult, &new_shift, static_cast<u32>(rate), NSEC_PER_SEC, 3600);
	u64 new_mask = CLOCKSOURCE_MASK(bits);
	c->rate = rate;
	u64 wrap = clocks_calc_max_nsecs(new_mult, new_shift, 0, new_mask, nullptr);
	c->wrap_kt = static_cast<ktime_t>(wrap);

	// The old reader gives the time now, so the new epoch continues it.
	struct clock_read_data rd = c->read_data[0];
	u64 new_epoch = read();
	u64 cyc = c->actual_read_sched_clock();
	u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
	c->actual_read_sched_clock = read;
	rd.read_sched_clock = read;
	rd.sched_clock_mask = new_mask;
	rd.mult = new_mult;
	rd.shift = new_shift;
	rd.epoch_cyc = new_epoch;
	rd.epoch_ns = ns;
	update_clock_read_data(c, &rd);

	if (c == &cd && sched_clock_timer_ready)
		hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL_HARD);

	unsigned long r = rate;
	char r_unit;
	if (r >= 4000000) {
		r = (r + 500000) / 1000000;
		r_unit = 'M';
	} else if (r >= 4000) {
		r = (r + 500) / 1000;
		r_unit = 'k';
	} else {
		r_unit = ' ';
	}
	u64 res = cyc_to_ns(1ULL, new_mult, new_shift);
	pr_info("%u bits at %lu%cHz, resolution %lluns, wraps every %lluns\n", bits, r, r_unit, static_cast<unsigned long long>(res),
		static_cast<unsigned long long>(wrap));
	pr_debug("Registered %pS as sched_clock source\n", read);
}

extern "C" void sched_clock_register(u64 (*read)(void), int bits, unsigned long rate)
{
	sched_clock_register_on(&cd, read, bits, rate);
}

extern "C" void generic_sched_clock_init(void)
{
	// Without a counter, jiffies drive the clock.
	if (cd.actual_read_sched_clock == jiffy_sched_clock_read) {
		unsigned long flags = arch_local_irq_save();
		sched_clock_register(jiffy_sched_clock_read, 64, HZ);
		arch_local_irq_restore(flags);
	}
	update_sched_clock(&cd);
	hrtimer_init(&sched_clock_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	sched_clock_timer.function = sched_clock_poll;
	sched_clock_timer_ready = true;
	hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL_HARD);
}

static u64 suspended_sched_clock_read(void)
{
	return cd.read_data[cd.seq & 1].epoch_cyc;
}

extern "C" int sched_clock_suspend(void)
{
	update_sched_clock(&cd);
	hrtimer_cancel(&sched_clock_timer);
	cd.read_data[0].read_sched_clock = suspended_sched_clock_read;
	return 0;
}

extern "C" void sched_clock_resume(void)
{
	cd.read_data[0].epoch_cyc = cd.actual_read_sched_clock();
	hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL_HARD);
	cd.read_data[0].read_sched_clock = cd.actual_read_sched_clock;
}
// PENDING(pm): registering suspend and resume as system-core operations, with the driver core.
