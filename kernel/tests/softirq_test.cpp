/*
 * Soft interrupts and tasklets: what an interrupt exit runs and what it
 * leaves for ksoftirqd, bottom-half holds, the preemption-count repair,
 * and the once-per-scheduling rule of tasklets.
 *
 * No device can interrupt yet, so an interrupt is what the entry code
 * does around the handler: irq_enter, the handler's raises, irq_exit,
 * with interrupts masked.
 */
#include <asm/irqflags.h>
#include <tovek/bottom_half.h>
#include <tovek/hardirq.h>
#include <tovek/jiffies.h>
#include <tovek/kernel_stat.h>
#include <tovek/kthread.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/sched.h>
#include <tovek/rcupdate.h>
#include <tovek/softirq.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/timer.h>

namespace {

template <typename F>
void in_interrupt_frame(F body)
{
	unsigned long flags;

	local_irq_save(flags);
	irq_enter();
	body();
	irq_exit();
	local_irq_restore(flags);
}

/* The loop's time budget ends at a jiffy boundary; start just after one. */
void at_fresh_jiffy(void)
{
	unsigned long j = jiffies;
	while (jiffies == j)
		cpu_relax();
}

/*
 * Lends a test a soft-interrupt number nobody has opened, and gives it
 * back closed and not pending.
 */
struct borrowed_softirq {
	int nr = -1;

	explicit borrowed_softirq(void (*action)(struct softirq_action *), int skip = -1)
	{
		for (int i = NR_SOFTIRQS - 1; i >= 0; i--) {
			if (i != skip && !softirq_vec[i].action) {
				nr = i;
				open_softirq(i, action);
				return;
			}
		}
	}
	~borrowed_softirq()
	{
		if (nr < 0)
			return;
		unsigned long flags;
		local_irq_save(flags);
		set_softirq_pending(local_softirq_pending() & ~(1U << nr));
		softirq_vec[nr].action = nullptr;
		local_irq_restore(flags);
	}
	unsigned int bit() const { return 1U << nr; }
};

int self_raise_runs;
int self_raise_limit;
int self_raise_nr;

void self_raising(struct softirq_action *)
{
	if (++self_raise_runs < self_raise_limit)
		raise_softirq(self_raise_nr);
}

int order[4];
int order_len;

void note_order(struct softirq_action *h)
{
	if (order_len < 4)
		order[order_len++] = static_cast<int>(h - softirq_vec);
}

bool saw_serving;
int plain_runs;

void count_run(struct softirq_action *)
{
	plain_runs++;
	saw_serving = in_serving_softirq();
}

void leaks_preempt_count(struct softirq_action *)
{
	plain_runs++;
	preempt_disable(); // and never enables it again
}

} // namespace

namespace {

struct restart_observation {
	bool disturbed;  // a reschedule came due, which also ends the loop
	int runs_exit, runs_round1, runs_round2;
	unsigned int counted_exit;
	bool pending_after_exit, thread_due_after_exit;
	bool pending_at_end, thread_due_at_end;
	bool count_kept;
};

/*
 * One try of the restart-limit case. A kernel thread woken meanwhile (a
 * timer's worker) makes a reschedule due, and a CPU stalled by its host
 * past the fresh jiffy sees the next tick; both end the loop early too:
 * such a try says nothing and is reported as disturbed.
 */
/*
 * Whether a reschedule was asked for. Another CPU sets only the task's
 * flag and folds it in with an IPI, which masked interrupts hold back;
 * the restart loop reads the flag.
 */
bool resched_asked(void)
{
	return need_resched() || test_thread_flag(TF_NEED_RESCHED);
}

struct restart_observation try_restart_limit(int nr, unsigned int bit)
{
	struct restart_observation o = {};
	self_raise_runs = 0;
	self_raise_limit = 25;
	self_raise_nr = nr;
	unsigned int before = kstat_softirqs_cpu(nr, smp_processor_id());
	u32 count = preempt_count();

	at_fresh_jiffy();
	// The tick's own interrupt exit would run what is left raised, so
	// interrupts are masked around each step, and while waiting for a
	// fresh jiffy (the time budget ends at one) soft interrupts are held.
	unsigned long flags;
	local_irq_save(flags);
	o.disturbed |= resched_asked();
	unsigned long j = jiffies;
	in_interrupt_frame([&] { raise_softirq(nr); });
	// The loop runs with interrupts on: a stalled CPU may see the next tick.
	o.disturbed |= jiffies != j || resched_asked();
	o.runs_exit = self_raise_runs;
	o.counted_exit = kstat_softirqs_cpu(nr, smp_processor_id()) - before;
	o.pending_after_exit = local_softirq_pending() & bit;
	o.thread_due_after_exit = ksoftirqd_should_run(smp_processor_id());
	o.count_kept = preempt_count() == count;

	// The thread's rounds continue where the exit stopped, with the same limit.
	auto thread_round = [&] {
		local_bh_disable();
		local_irq_restore(flags);
		at_fresh_jiffy();
		local_irq_save(flags);
		o.disturbed |= resched_asked();
		unsigned long jr = jiffies;
		// The round ends in cond_resched, which clears a reschedule the
		// pass saw: a switch there tells of it.
		unsigned long switches = current->nvcsw + current->nivcsw;
		_local_bh_enable();
		run_ksoftirqd(smp_processor_id());
		local_irq_disable();
		o.disturbed |= jiffies != jr || resched_asked() ||
			       current->nvcsw + current->nivcsw != switches;
	};
	thread_round();
	o.runs_round1 = self_raise_runs;
	thread_round();
	o.runs_round2 = self_raise_runs;
	o.pending_at_end = local_softirq_pending() & bit;
	o.thread_due_at_end = ksoftirqd_should_run(smp_processor_id());
	o.count_kept &= preempt_count() == count;
	// Whatever a disturbed try left raised is dropped before the next.
	set_softirq_pending(local_softirq_pending() & ~bit);
	local_irq_restore(flags);
	return o;
}

} // namespace

namespace {

struct task_struct *ran_in;

void note_runner(struct softirq_action *)
{
	WRITE_ONCE(ran_in, current);
}

} // namespace

/* Raised outside interrupts, a soft interrupt wakes this CPU's thread, which runs it. */
KTEST(softirq, raised_in_task_context_runs_in_ksoftirqd)
{
	struct task_struct *tsk = per_cpu(ksoftirqd, smp_processor_id());
	ASSERT_TRUE(tsk != nullptr);
	char name[TASK_COMM_LEN];
	snprintf(name, sizeof(name), "ksoftirqd/%u", smp_processor_id());
	EXPECT_STREQ(tsk->comm, name);

	borrowed_softirq s(note_runner);
	ASSERT_TRUE(s.nr >= 0);
	// A tick that came while interrupts were masked is taken as they open,
	// and its exit runs the work first: such a try is tried again.
	for (int tries = 0; tries < 5; tries++) {
		WRITE_ONCE(ran_in, nullptr);
		unsigned long flags;
		local_irq_save(flags);
		raise_softirq_irqoff(s.nr);
		EXPECT_EQ(READ_ONCE(tsk->__state), TSTATE_RUNNING);
		local_irq_restore(flags);
		for (int i = 0; i < 100 && !READ_ONCE(ran_in); i++)
			schedule_timeout_uninterruptible(1);
		if (READ_ONCE(ran_in) == tsk)
			break;
	}
	EXPECT_TRUE(READ_ONCE(ran_in) == tsk);
}

namespace {

/* Holds this CPU's ksoftirqd parked, so that the test plays its rounds itself. */
struct parked_ksoftirqd {
	struct task_struct *tsk;

	parked_ksoftirqd() : tsk(this_cpu_read(ksoftirqd))
	{
		if (tsk)
			kthread_park(tsk);
	}
	~parked_ksoftirqd()
	{
		if (tsk)
			kthread_unpark(tsk);
	}
	parked_ksoftirqd(const parked_ksoftirqd &) = delete;
	parked_ksoftirqd &operator=(const parked_ksoftirqd &) = delete;
};

} // namespace

KTEST(softirq, self_raising_stops_at_restart_limit_and_defers)
{
	parked_ksoftirqd parked;
	borrowed_softirq s(self_raising);
	ASSERT_TRUE(s.nr >= 0);
	struct restart_observation o;
	for (int tries = 0;; tries++) {
		// RCU work left by earlier cases would wake its grace-period thread
		// from these passes, and a wake-up ends a pass before its limit.
		rcu_barrier();
		o = try_restart_limit(s.nr, s.bit());
		if (!o.disturbed)
			break;
		if (tries == 10)
			return ktest_skip(t, "a reschedule came due in every try");
		// Let whoever asked for the CPU have it.
		schedule_timeout_uninterruptible(1);
	}
	// Ten passes from one exit; the rest is left raised for ksoftirqd.
	EXPECT_EQ(o.runs_exit, 10);
	EXPECT_EQ(o.counted_exit, 10u);
	EXPECT_TRUE(o.pending_after_exit);
	EXPECT_TRUE(o.thread_due_after_exit);
	EXPECT_EQ(o.runs_round1, 20);
	EXPECT_EQ(o.runs_round2, 25);
	EXPECT_FALSE(o.pending_at_end);
	EXPECT_FALSE(o.thread_due_at_end);
	EXPECT_TRUE(o.count_kept);
}

KTEST(softirq, only_the_outermost_exit_runs_them_lowest_number_first)
{
	borrowed_softirq high(note_order);
	borrowed_softirq low(note_order, high.nr);
	ASSERT_TRUE(high.nr >= 0 && low.nr >= 0 && low.nr < high.nr);
	order_len = 0;

	in_interrupt_frame([&] {
		raise_softirq(high.nr);
		// A nested interrupt's exit is still inside the outer one.
		irq_enter();
		raise_softirq(low.nr);
		irq_exit();
		EXPECT_EQ(order_len, 0);
		EXPECT_TRUE(in_hardirq());
	});

	ASSERT_EQ(order_len, 2);
	EXPECT_EQ(order[0], low.nr);
	EXPECT_EQ(order[1], high.nr);
	EXPECT_EQ(local_softirq_pending() & (low.bit() | high.bit()), 0u);
}

KTEST(softirq, bottom_half_enable_runs_pending_at_the_last_hold)
{
	borrowed_softirq s(count_run);
	ASSERT_TRUE(s.nr >= 0);
	plain_runs = 0;
	saw_serving = false;
	u32 count = preempt_count();

	local_bh_disable();
	local_bh_disable();
	EXPECT_EQ(softirq_count(), 2u * SOFTIRQ_DISABLE_OFFSET);
	// Held off, not served: bit 8 stays clear.
	EXPECT_TRUE(in_softirq());
	EXPECT_FALSE(in_serving_softirq());
	raise_softirq(s.nr);
	local_bh_enable();
	EXPECT_EQ(plain_runs, 0);
	local_bh_enable();
	EXPECT_EQ(plain_runs, 1);
	EXPECT_TRUE(saw_serving);
	EXPECT_EQ(preempt_count(), count);

	// The form that only drops the hold leaves the work pending. With
	// interrupts masked no tick's exit runs it meanwhile.
	unsigned long flags;
	local_irq_save(flags);
	local_bh_disable();
	raise_softirq(s.nr);
	_local_bh_enable();
	EXPECT_EQ(plain_runs, 1);
	EXPECT_TRUE(local_softirq_pending() & s.bit());
	do_softirq();
	EXPECT_EQ(plain_runs, 2);
	EXPECT_EQ(preempt_count(), count);
	local_irq_restore(flags);
}

KTEST(softirq, handler_that_changes_preempt_count_is_reported_and_repaired)
{
	borrowed_softirq s(leaks_preempt_count);
	ASSERT_TRUE(s.nr >= 0);
	plain_runs = 0;
	u32 count = preempt_count();

	ktest_capture_start();
	in_interrupt_frame([&] { raise_softirq(s.nr); });
	ktest_capture_stop();

	EXPECT_EQ(plain_runs, 1);
	EXPECT_EQ(ktest_capture_count("softirq: huh, entered softirq"), 1);
	EXPECT_EQ(preempt_count(), count);
}

/* ------------------------------------------------------------ tasklets */

namespace {

struct tasklet_probe {
	struct tasklet_struct t;
	int runs;
	int id;
	bool reschedule_once;
	bool saw_run_bit;
	bool saw_sched_bit;
};

int tasklet_order[4];
int tasklet_order_len;

void probe_func(unsigned long data)
{
	auto *p = reinterpret_cast<struct tasklet_probe *>(data);

	p->runs++;
	p->saw_run_bit = test_bit(TASKLET_STATE_RUN, &p->t.state);
	p->saw_sched_bit = test_bit(TASKLET_STATE_SCHED, &p->t.state);
	if (tasklet_order_len < 4)
		tasklet_order[tasklet_order_len++] = p->id;
	if (p->reschedule_once && p->runs == 1)
		tasklet_schedule(&p->t);
}

void init_probe(struct tasklet_probe *p, int id = 0)
{
	*p = {};
	p->id = id;
	tasklet_init(&p->t, probe_func, reinterpret_cast<unsigned long>(p));
}

} // namespace

KTEST(tasklet, scheduled_twice_runs_once)
{
	struct tasklet_probe p;
	init_probe(&p);

	in_interrupt_frame([&] {
		tasklet_schedule(&p.t);
		tasklet_schedule(&p.t);
		EXPECT_EQ(p.runs, 0);
	});

	EXPECT_EQ(p.runs, 1);
	// Running: RUN set and SCHED already cleared, so it could be queued again.
	EXPECT_TRUE(p.saw_run_bit);
	EXPECT_FALSE(p.saw_sched_bit);
	EXPECT_EQ(p.t.state, 0ul);
	EXPECT_FALSE(local_softirq_pending() & (1U << TASKLET_SOFTIRQ));
}

KTEST(tasklet, disabled_stays_queued_and_runs_after_enable)
{
	struct tasklet_probe p;
	init_probe(&p);

	tasklet_disable(&p.t);
	in_interrupt_frame([&] { tasklet_schedule(&p.t); });
	EXPECT_EQ(p.runs, 0);
	EXPECT_TRUE(test_bit(TASKLET_STATE_SCHED, &p.t.state));
	EXPECT_FALSE(test_bit(TASKLET_STATE_RUN, &p.t.state));
	EXPECT_TRUE(local_softirq_pending() & (1U << TASKLET_SOFTIRQ));

	tasklet_enable(&p.t);
	in_interrupt_frame([] {});
	EXPECT_EQ(p.runs, 1);
	EXPECT_EQ(p.t.state, 0ul);
	EXPECT_FALSE(local_softirq_pending() & (1U << TASKLET_SOFTIRQ));
}

KTEST(tasklet, scheduled_while_running_runs_once_more_afterwards)
{
	struct tasklet_probe p;
	int runs_in_pass;
	for (int tries = 0;; tries++) {
		init_probe(&p);
		p.reschedule_once = true;
		// RCU work left by earlier cases would wake its thread from the
		// pass, and a wake-up ends a pass before its restart.
		rcu_barrier();
		// The second run is a restart of the same pass, which the time
		// budget allows only within its jiffy.
		at_fresh_jiffy();
		unsigned long flags;
		local_irq_save(flags);
		unsigned long j = jiffies;
		in_interrupt_frame([&] { tasklet_schedule(&p.t); });
		bool disturbed = jiffies != j || resched_asked();
		runs_in_pass = p.runs;
		// A cut pass leaves the second run raised: finish it on this stack.
		while (p.runs < 2)
			in_interrupt_frame([] {});
		local_irq_restore(flags);
		if (!disturbed)
			break;
		if (tries == 10)
			return ktest_skip(t, "a wake-up or a tick cut every try short");
		schedule_timeout_uninterruptible(1);
	}
	EXPECT_EQ(runs_in_pass, 2);
	EXPECT_EQ(p.t.state, 0ul);
}

KTEST(tasklet, high_priority_list_runs_first)
{
	struct tasklet_probe normal, hi;
	init_probe(&normal, 1);
	init_probe(&hi, 2);
	tasklet_order_len = 0;

	in_interrupt_frame([&] {
		tasklet_schedule(&normal.t);
		tasklet_hi_schedule(&hi.t);
	});

	ASSERT_EQ(tasklet_order_len, 2);
	EXPECT_EQ(tasklet_order[0], 2);
	EXPECT_EQ(tasklet_order[1], 1);
}

KTEST(tasklet, kill_waits_for_the_queued_run_and_leaves_it_idle)
{
	struct tasklet_probe p;
	init_probe(&p);

	tasklet_schedule(&p.t);
	tasklet_kill(&p.t);
	EXPECT_EQ(p.runs, 1);
	EXPECT_EQ(p.t.state, 0ul);

	// Killed is not dead: a later scheduling runs it again.
	in_interrupt_frame([&] { tasklet_schedule(&p.t); });
	EXPECT_EQ(p.runs, 2);
}

KTEST(tasklet, kill_from_interrupt_is_reported_and_done)
{
	struct tasklet_probe p;
	init_probe(&p);

	ktest_capture_start();
	in_interrupt_frame([&] { tasklet_kill(&p.t); });
	ktest_capture_stop();

	EXPECT_EQ(ktest_capture_count("softirq: Attempt to kill tasklet from interrupt"), 1);
	EXPECT_EQ(p.t.state, 0ul);
	EXPECT_EQ(p.runs, 0);
}
