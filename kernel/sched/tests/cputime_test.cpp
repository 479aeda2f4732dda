/*
 * CPU time accounting: where a tick's time goes for each interrupted
 * context, how steal time shortens it, and the scaled user/system split
 * that never goes back.
 */
#include <tovek/jiffies.h>
#include <tovek/kernel_stat.h>
#include <tovek/ktest.h>
#include <tovek/preempt.h>
#include <tovek/sched/cputime.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/timer.h>
#include "../sched.h"
#include "steal_model.h"

namespace {

constexpr u64 MS = 1000000;
constexpr int NONE = -1;

struct charge {
	int index;
	u64 ns;
};

enum who { FAKE_TASK, IDLE_TASK };

struct tick_case {
	const char *name;
	enum who task;
	int user_tick;
	int nice;
	bool vcpu;
	u32 irq_bits;  // interrupt levels the tick finds, the tick's own included
	bool iowait;
	u64 steal;
	struct charge charges[2];
	u64 utime, stime, gtime;  // charged to the fake task
};

const struct tick_case tick_cases[] = {
	{ "user, nice 0", FAKE_TASK, 1, 0, false, HARDIRQ_OFFSET, false, 0,
	  { { CPUTIME_USER, 10 * MS }, { NONE, 0 } }, 10 * MS, 0, 0 },
	{ "user, nice 5", FAKE_TASK, 1, 5, false, HARDIRQ_OFFSET, false, 0,
	  { { CPUTIME_NICE, 10 * MS }, { NONE, 0 } }, 10 * MS, 0, 0 },
	{ "kernel", FAKE_TASK, 0, 0, false, HARDIRQ_OFFSET, false, 0,
	  { { CPUTIME_SYSTEM, 10 * MS }, { NONE, 0 } }, 0, 10 * MS, 0 },
	{ "kernel serving a softirq", FAKE_TASK, 0, 0, false, HARDIRQ_OFFSET | SOFTIRQ_OFFSET, false, 0,
	  { { CPUTIME_SOFTIRQ, 10 * MS }, { NONE, 0 } }, 0, 10 * MS, 0 },
	{ "inside another hard interrupt", FAKE_TASK, 0, 0, false, 2 * HARDIRQ_OFFSET, false, 0,
	  { { CPUTIME_IRQ, 10 * MS }, { NONE, 0 } }, 0, 10 * MS, 0 },
	{ "guest, nice 5", FAKE_TASK, 0, 5, true, HARDIRQ_OFFSET, false, 0,
	  { { CPUTIME_NICE, 10 * MS }, { CPUTIME_GUEST_NICE, 10 * MS } }, 10 * MS, 0, 10 * MS },
	{ "guest, nice 0", FAKE_TASK, 0, 0, true, HARDIRQ_OFFSET, false, 0,
	  { { CPUTIME_USER, 10 * MS }, { CPUTIME_GUEST, 10 * MS } }, 10 * MS, 0, 10 * MS },
	{ "guest's host in a softirq", FAKE_TASK, 0, 0, true, HARDIRQ_OFFSET | SOFTIRQ_OFFSET, false, 0,
	  { { CPUTIME_SOFTIRQ, 10 * MS }, { NONE, 0 } }, 0, 10 * MS, 0 },
	{ "idle loop", IDLE_TASK, 0, 0, false, HARDIRQ_OFFSET, false, 0,
	  { { CPUTIME_IDLE, 10 * MS }, { NONE, 0 } }, 0, 0, 0 },
	{ "idle loop, a task waits for I/O", IDLE_TASK, 0, 0, false, HARDIRQ_OFFSET, true, 0,
	  { { CPUTIME_IOWAIT, 10 * MS }, { NONE, 0 } }, 0, 0, 0 },
	{ "idle task in a softirq", IDLE_TASK, 0, 0, false, HARDIRQ_OFFSET | SOFTIRQ_OFFSET, false, 0,
	  { { CPUTIME_SOFTIRQ, 10 * MS }, { NONE, 0 } }, 0, 0, 0 },
	{ "user, 3 ms stolen", FAKE_TASK, 1, 0, false, HARDIRQ_OFFSET, false, 3 * MS,
	  { { CPUTIME_USER, 7 * MS }, { CPUTIME_STEAL, 3 * MS } }, 7 * MS, 0, 0 },
	{ "user, 12 ms stolen", FAKE_TASK, 1, 0, false, HARDIRQ_OFFSET, false, 12 * MS,
	  { { CPUTIME_STEAL, 12 * MS }, { NONE, 0 } }, 0, 0, 0 },
	{ "idle loop, 10 ms stolen", IDLE_TASK, 0, 0, false, HARDIRQ_OFFSET, false, 10 * MS,
	  { { CPUTIME_STEAL, 10 * MS }, { NONE, 0 } }, 0, 0, 0 },
};

/* What the CPU's counters gained, against what the case expects. */
void expect_charges(struct ktest *t, const u64 *before, const u64 *after, const struct charge *charges,
		    unsigned int nr)
{
	for (int i = 0; i < NR_STATS; i++) {
		u64 want = 0;
		for (unsigned int c = 0; c < nr; c++)
			if (charges[c].index == i)
				want += charges[c].ns;
		EXPECT_EQ(after[i] - before[i], want);
	}
}

struct task_struct *fake_task(int nice, bool vcpu)
{
	auto *p = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	if (p) {
		p->static_prio = static_cast<int>(NICE_TO_PRIO(nice));
		p->flags = PF_KTHREAD | (vcpu ? TASKF_VCPU : 0);
	}
	return p;
}

} // namespace

KTEST_TABLE(sched_cputime, tick_charges_the_interrupted_context, tick_cases, c)
{
	struct task_struct *fake = fake_task(c.nice, c.vcpu);
	ASSERT_TRUE(fake != nullptr);
	u64 before[NR_STATS], after[NR_STATS];

	// Nothing else charges this CPU, or takes the steal, while interrupts are off.
	unsigned long flags;
	local_irq_save(flags);
	int cpu = static_cast<int>(smp_processor_id());
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *p = c.task == IDLE_TASK ? rq->idle : fake;
	memcpy(before, kcpustat_cpu(cpu).cpustat, sizeof(before));
	// Steal other tests left uncharged is not this case's.
	cpu_rq(cpu)->prev_steal_time = steal_model_read(cpu);
	steal_model_install();
	steal_model_add(cpu, c.steal);
	if (c.iowait)
		atomic_inc(&rq->nr_iowait);
	// The runner is a task: the case's levels are the only ones.
	bool in_task_context = (preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK)) == 0;
	if (in_task_context) {
		__preempt_count_add(c.irq_bits);
		account_process_tick(p, c.user_tick);
		__preempt_count_sub(c.irq_bits);
	}
	if (c.iowait)
		atomic_dec(&rq->nr_iowait);
	steal_model_remove();
	memcpy(after, kcpustat_cpu(cpu).cpustat, sizeof(after));
	local_irq_restore(flags);

	ASSERT_TRUE(in_task_context);
	expect_charges(t, before, after, c.charges, 2);
	EXPECT_EQ(fake->utime, c.utime);
	EXPECT_EQ(fake->stime, c.stime);
	EXPECT_EQ(fake->gtime, c.gtime);
	kfree(fake);
}

namespace {

struct idle_ticks_case {
	const char *name;
	unsigned long ticks;
	u64 steal;
	u64 idle, stolen;
};

const struct idle_ticks_case idle_ticks_cases[] = {
	{ "five ticks", 5, 0, 50 * MS, 0 },
	{ "five ticks, 12 ms stolen", 5, 12 * MS, 38 * MS, 12 * MS },
	{ "one tick, 12 ms stolen", 1, 12 * MS, 0, 12 * MS },
};

} // namespace

/* Idle ticks skipped while the tick was stopped are charged at restart, less the steal. */
KTEST_TABLE(sched_cputime, idle_ticks_less_steal, idle_ticks_cases, c)
{
	u64 before[NR_STATS], after[NR_STATS];
	unsigned long flags;
	local_irq_save(flags);
	int cpu = static_cast<int>(smp_processor_id());
	memcpy(before, kcpustat_cpu(cpu).cpustat, sizeof(before));
	// Steal other tests left uncharged is not this case's.
	cpu_rq(cpu)->prev_steal_time = steal_model_read(cpu);
	steal_model_install();
	steal_model_add(cpu, c.steal);
	account_idle_ticks(c.ticks);
	steal_model_remove();
	memcpy(after, kcpustat_cpu(cpu).cpustat, sizeof(after));
	local_irq_restore(flags);

	const struct charge charges[] = { { CPUTIME_IDLE, c.idle }, { CPUTIME_STEAL, c.stolen } };
	expect_charges(t, before, after, charges, 2);
}

namespace {

struct adjust_step {
	u64 utime, stime, sum;      // the raw sample
	u64 want_utime, want_stime; // the split reported
};

struct adjust_case {
	const char *name;
	struct adjust_step steps[2];
	unsigned int nr;
};

const struct adjust_case adjust_cases[] = {
	{ "no samples: all user", { { 0, 0, 50 * MS, 50 * MS, 0 } }, 1 },
	{ "no user sample: all system", { { 0, 10 * MS, 40 * MS, 0, 40 * MS } }, 1 },
	{ "scaled, then user held", { { 30 * MS, 10 * MS, 80 * MS, 60 * MS, 20 * MS },
				       { 30 * MS, 40 * MS, 90 * MS, 60 * MS, 30 * MS } }, 2 },
	{ "scaled, then system held", { { 30 * MS, 10 * MS, 80 * MS, 60 * MS, 20 * MS },
					 { 90 * MS, 10 * MS, 100 * MS, 80 * MS, 20 * MS } }, 2 },
	{ "run time went back", { { 30 * MS, 10 * MS, 80 * MS, 60 * MS, 20 * MS },
				   { 30 * MS, 10 * MS, 70 * MS, 60 * MS, 20 * MS } }, 2 },
	{ "product beyond 64 bits", { { 1ULL << 40, 3ULL << 40, 1ULL << 62, 1ULL << 60, 3ULL << 60 } }, 1 },
};

} // namespace

/* The split adds up to the run time, follows the samples' ratio, and never goes back. */
KTEST_TABLE(sched_cputime, adjust_scales_and_stays_monotonic, adjust_cases, c)
{
	struct prev_cputime prev = {};
	for (unsigned int i = 0; i < c.nr; i++) {
		const struct adjust_step &s = c.steps[i];
		struct task_cputime curr = { s.utime, s.stime, s.sum };
		u64 ut = 0, st = 0;
		cputime_adjust(&curr, &prev, &ut, &st);
		EXPECT_EQ(ut, s.want_utime);
		EXPECT_EQ(st, s.want_stime);
	}
}

/* The timer tick reaches the accounting: a CPU's counters follow the time that passes. */
KTEST(sched_cputime, tick_charges_the_elapsed_time)
{
	ktest_timed(t, 3, [&](struct ktest *t) {
		auto sum = [](int cpu) {
			u64 total = 0;
			for (int i = 0; i < NR_STATS; i++)
				if (i != CPUTIME_GUEST && i != CPUTIME_GUEST_NICE)  // already in user and nice
					total += READ_ONCE(kcpustat_cpu(cpu).cpustat[i]);
			return total;
		};
		int cpu = static_cast<int>(smp_processor_id());
		u64 start = sum(cpu);
		u64 utime = current->utime + current->stime;
		unsigned long until = jiffies + 30;
		// Half asleep, half busy in the kernel: both must be charged.
		schedule_timeout_uninterruptible(15);
		while (time_before(jiffies, until))
			cpu_relax();
		ASSERT_EQ(static_cast<int>(smp_processor_id()), cpu);
		u64 charged = sum(cpu) - start;
		// A late tick still charges one tick: a loaded host may lose some.
		EXPECT_GE(charged, 100 * MS);
		EXPECT_LE(charged, 400 * MS);
		EXPECT_GE(current->utime + current->stime - utime, 30 * MS);
	});
}
