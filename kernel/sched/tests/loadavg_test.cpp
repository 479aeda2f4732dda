/*
 * The load average, stepped on a private copy of its state with a fake
 * runqueue and a fake clock, so that many windows pass in no time and the
 * real timekeeping CPU, which steps the global state, does not interfere.
 */
#include <tovek/ktest.h>
#include <tovek/sched/loadavg.h>
#include <tovek/slab.h>
#include "../loadavg_internal.h"
#include "../sched.h"

namespace {

struct fake_load {
	atomic_long_t tasks;
	unsigned long update;
	int idx;
	atomic_long_t nohz[2];
	unsigned long loads[3];
};

/* A state and a runqueue of their own; the sample point lies at `start`. */
struct load_fixture {
	fake_load f = {};
	calc_load_state s{ f.tasks, f.update, f.idx, f.nohz, f.loads };
	struct rq *rq = static_cast<struct rq *>(kzalloc(sizeof(struct rq), GFP_KERNEL));
	static constexpr unsigned long start = 100000;
	load_fixture()
	{
		f.update = start;
		if (rq)
			rq->calc_load_update = start;
	}
	~load_fixture() { kfree(rq); }
	/* The runqueue's counts; no other CPU or task sees this runqueue, so no lock is taken. */
	void set_counts(unsigned int running, unsigned long uninterruptible)
		__no_lock_check("a private runqueue that no other CPU or task can see")
	{
		rq->nr_running = running;
		rq->nr_uninterruptible = uninterruptible;
	}
	load_fixture(const load_fixture &) = delete;
	load_fixture &operator=(const load_fixture &) = delete;
};

} // namespace

/* One CPU hog: every average climbs to 1.00 (2048), never beyond, never down. */
KTEST(sched_loadavg, one_hog_tends_to_one_and_never_above)
{
	load_fixture x;
	ASSERT_TRUE(x.rq != nullptr);
	x.set_counts(1, 0);
	unsigned long prev[3] = {};
	bool rose = true, bounded = true;
	unsigned long first_at_one = 0;
	for (unsigned long w = 0; w < 2000; w++) {
		unsigned long sample = x.f.update;
		calc_global_load_tick_in(x.s, x.rq, sample);  // the CPU's own fold
		calc_global_load_in(x.s, sample + 9);          // too early: nothing
		calc_global_load_in(x.s, sample + 10);
		for (int i = 0; i < 3; i++) {
			rose &= x.f.loads[i] >= prev[i];
			bounded &= x.f.loads[i] <= FIXED_1;
			prev[i] = x.f.loads[i];
		}
		if (!first_at_one && x.f.loads[0] == FIXED_1)
			first_at_one = w + 1;
	}
	EXPECT_TRUE(rose);
	EXPECT_TRUE(bounded);
	EXPECT_EQ(atomic_long_read(&x.f.tasks), 1L);  // folded once, not once per window
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(x.f.loads[i], FIXED_1);
	// About 63% of the way after a minute (12 windows), all of it within a few minutes.
	EXPECT_LT(12UL, first_at_one);
	EXPECT_LT(first_at_one, 12UL * 10);
	EXPECT_EQ(x.f.update, load_fixture::start + 2000 * LOAD_FREQ);
	EXPECT_EQ(x.f.idx, 2000);
	// Printed as "1.00".
	unsigned long shown = x.f.loads[0] + FIXED_1 / 200;
	EXPECT_EQ(LOAD_INT(shown), 1UL);
	EXPECT_EQ(LOAD_FRAC(shown), 0UL);
}

/* A minute with every tick stopped: the first step decays all missed windows at once. */
KTEST(sched_loadavg, missed_windows_decay_at_once)
{
	load_fixture x;
	for (int i = 0; i < 3; i++)
		x.f.loads[i] = FIXED_1;
	unsigned long now = load_fixture::start + 12 * LOAD_FREQ + 10;
	calc_global_load_in(x.s, now);

	// The same thirteen windows one at a time, as reference.
	unsigned long one_by_one = FIXED_1;
	for (int w = 0; w < 13; w++)
		one_by_one = calc_load(one_by_one, EXP_1, 0);
	EXPECT_GE(x.f.loads[0] + 3, one_by_one);
	EXPECT_LE(x.f.loads[0], one_by_one + 3);
	EXPECT_LT(650UL, x.f.loads[0]);  // exp(-65 s / 60 s) is 0.34
	EXPECT_LT(x.f.loads[0], 730UL);
	EXPECT_LT(x.f.loads[1], FIXED_1);
	EXPECT_LT(x.f.loads[0], x.f.loads[1]);
	EXPECT_LT(x.f.loads[1], x.f.loads[2]);
	EXPECT_EQ(x.f.update, load_fixture::start + 13 * LOAD_FREQ);
	EXPECT_EQ(x.f.idx, 1);  // one bucket switch for the whole catch-up

	unsigned long kept = x.f.loads[0];
	calc_global_load_in(x.s, now);  // the next window is not due yet
	EXPECT_EQ(x.f.loads[0], kept);
}

namespace {

struct nohz_fold_case {
	const char *name;
	long offset;          // jiffies of the fold relative to the sample point
	int bucket;           // the bucket it lands in
	bool in_this_window;  // the step just after the sample point takes it
};

const struct nohz_fold_case nohz_fold_cases[] = {
	{ "before the sample point", -5, 0, true },
	{ "at the sample point", 0, 1, false },
	{ "just after the sample point", 2, 1, false },
};

} // namespace

/* A CPU that stops its tick after the sample point counts in the next window. */
KTEST_TABLE(sched_loadavg, nohz_fold_lands_in_its_window, nohz_fold_cases, c)
{
	load_fixture x;
	ASSERT_TRUE(x.rq != nullptr);
	atomic_long_set(&x.f.tasks, 1);
	x.rq->calc_load_active = 1;  // its one task was counted, and went to sleep
	unsigned long sample = load_fixture::start;
	calc_load_nohz_fold_in(x.s, x.rq, sample + c.offset);
	EXPECT_EQ(atomic_long_read(&x.f.nohz[c.bucket]), -1L);
	EXPECT_EQ(atomic_long_read(&x.f.nohz[!c.bucket]), 0L);

	calc_global_load_in(x.s, sample + 10);
	EXPECT_EQ(atomic_long_read(&x.f.tasks), c.in_this_window ? 0L : 1L);
	calc_global_load_in(x.s, sample + LOAD_FREQ + 10);
	EXPECT_EQ(atomic_long_read(&x.f.tasks), 0L);
	EXPECT_EQ(atomic_long_read(&x.f.nohz[0]) + atomic_long_read(&x.f.nohz[1]), 0L);
}

namespace {

struct nohz_stop_case {
	const char *name;
	long offset;  // jiffies of the restart relative to the sample point
	unsigned long next_sample;
};

const struct nohz_stop_case nohz_stop_cases[] = {
	{ "before the sample point", -3, load_fixture::start },
	{ "within the fold slack", 4, load_fixture::start + LOAD_FREQ },
	{ "after the fold slack", 10, load_fixture::start },
};

} // namespace

/* A restarting CPU takes the global sample time, skipping a window the bucket already counted. */
KTEST_TABLE(sched_loadavg, nohz_stop_picks_up_the_sample_time, nohz_stop_cases, c)
{
	load_fixture x;
	ASSERT_TRUE(x.rq != nullptr);
	x.rq->calc_load_update = 7;
	calc_load_nohz_stop_in(x.s, x.rq, load_fixture::start + c.offset);
	EXPECT_EQ(x.rq->calc_load_update, c.next_sample);
}

namespace {

struct fold_case {
	const char *name;
	unsigned int nr_running;
	long nr_uninterruptible;
	long adjust;
	long last;
	long delta;
};

const struct fold_case fold_cases[] = {
	{ "runnable and uninterruptible", 2, 1, 0, 0, 3 },
	{ "unchanged", 2, 1, 0, 3, 0 },
	{ "sleepers that woke elsewhere", 0, -1, 0, 0, -1 },
	{ "dying CPU leaves out its stopper", 1, 0, 1, 1, -1 },
};

} // namespace

KTEST_TABLE(sched_loadavg, fold_active_reports_the_change, fold_cases, c)
{
	load_fixture x;
	ASSERT_TRUE(x.rq != nullptr);
	x.set_counts(c.nr_running, static_cast<unsigned long>(c.nr_uninterruptible));
	x.rq->calc_load_active = c.last;
	EXPECT_EQ(calc_load_fold_active(x.rq, c.adjust), c.delta);
	EXPECT_EQ(x.rq->calc_load_active, c.last + c.delta);
	EXPECT_EQ(calc_load_fold_active(x.rq, c.adjust), 0L);
}

/* Readers get the averages with their rounding offset and scale. */
KTEST(sched_loadavg, get_avenrun_offsets_and_shifts)
{
	unsigned long loads[3];
	unsigned long now[3] = { READ_ONCE(avenrun[0]), READ_ONCE(avenrun[1]), READ_ONCE(avenrun[2]) };
	get_avenrun(loads, 10, 2);
	// The timekeeping CPU may step the averages between the two reads, by less than one.
	for (int i = 0; i < 3; i++) {
		EXPECT_GE(loads[i] + 4 * FIXED_1, (now[i] + 10) << 2);
		EXPECT_LE(loads[i], ((now[i] + 10) << 2) + 4 * FIXED_1);
		EXPECT_EQ(loads[i] & 3, 0UL);
	}
}
