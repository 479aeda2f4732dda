/*
 * Wake-ups and task placement: state matching, the affinity masks and
 * their errors, pinning with nested migrate_disable, and, with more than
 * one CPU, moves of a running task and wake-ups queued on another CPU.
 */
#include <tovek/delay.h>
#include <tovek/errno.h>
#include <tovek/jiffies.h>
#include <tovek/ktest.h>
#include <tovek/sched.h>
#include "../sched.h"
#include "ktask.h"

namespace {

/* A task that sleeps in a given state until told to end. */
struct sleeper {
	unsigned int state;
	bool done;
	int woke_on;  // CPU it last ran on after a wake-up
};

void sleep_in_state(void *arg)
{
	auto *s = static_cast<struct sleeper *>(arg);
	for (;;) {
		set_current_state(s->state);
		if (READ_ONCE(s->done))
			break;
		schedule();
		WRITE_ONCE(s->woke_on, smp_processor_id());
	}
	__set_current_state(TSTATE_RUNNING);
}

void end_sleeper(struct task_struct *p, struct sleeper *s)
{
	WRITE_ONCE(s->done, true);
	wake_up_state(p, s->state);
}

const struct {
	unsigned int sleep_state;
	unsigned int wake_mask;
	int woken;
} wake_cases[] = {
	{ TSTATE_INTERRUPTIBLE, TSTATE_NORMAL, 1 },
	{ TSTATE_UNINTERRUPTIBLE, TSTATE_NORMAL, 1 },
	{ TSTATE_UNINTERRUPTIBLE, TSTATE_INTERRUPTIBLE, 0 },
	{ TSTATE_INTERRUPTIBLE, TSTATE_UNINTERRUPTIBLE, 0 },
	{ TSTATE_PARKED, TSTATE_NORMAL, 0 },
	{ TSTATE_PARKED, TSTATE_PARKED, 1 },
};

} // namespace

/* A wake-up acts only when the sleep state matches; otherwise it changes nothing and says 0. */
KTEST_TABLE(sched_migrate, wake_up_matches_the_sleep_state, wake_cases, c)
{
	struct sleeper s = { c.sleep_state, false, -1 };
	struct task_struct *p = ktask_create(sleep_in_state, &s, "ktest-wake", 0);
	ASSERT_TRUE(p != nullptr);
	ktask_start(p);
	ASSERT_TRUE(ktask_wait_asleep(p, 2000));
	EXPECT_EQ(try_to_wake_up(p, c.wake_mask, 0), c.woken);
	if (!c.woken) {
		EXPECT_EQ(READ_ONCE(p->__state), c.sleep_state);
		EXPECT_EQ(READ_ONCE(p->on_rq), 0);
	} else {
		EXPECT_TRUE(p->on_rq != 0 || READ_ONCE(s.woke_on) >= 0);
	}
	end_sleeper(p, &s);
	EXPECT_TRUE(ktask_wait_dead(p, 2000));
	ktask_free(p);
}

/* Waking oneself only flips the state, and only a matching one. */
KTEST(sched_migrate, waking_current_touches_no_queue)
{
	EXPECT_EQ(try_to_wake_up(current, TSTATE_NORMAL, 0), 0);  // running matches nothing
	set_current_state(TSTATE_INTERRUPTIBLE);
	EXPECT_EQ(try_to_wake_up(current, TSTATE_UNINTERRUPTIBLE, 0), 0);
	EXPECT_EQ(READ_ONCE(current->__state), TSTATE_INTERRUPTIBLE);
	EXPECT_EQ(try_to_wake_up(current, TSTATE_NORMAL, 0), 1);
	EXPECT_EQ(READ_ONCE(current->__state), TSTATE_RUNNING);
	EXPECT_EQ(current->on_rq, ONRQ_QUEUED);
}

/* Masks and their refusals, on a sleeping task; a refused mask leaves the old one. */
KTEST(sched_migrate, affinity_masks_and_refusals)
{
	struct sleeper s = { TSTATE_INTERRUPTIBLE, false, -1 };
	struct task_struct *p = ktask_create(sleep_in_state, &s, "ktest-aff", 0);
	ASSERT_TRUE(p != nullptr);
	ktask_start(p);
	ASSERT_TRUE(ktask_wait_asleep(p, 2000));
	unsigned int cpu = task_cpu(p);

	EXPECT_EQ(set_cpus_allowed_ptr(p, cpumask_of(cpu)), 0);
	EXPECT_TRUE(cpumask_equal(&p->cpus_mask, cpumask_of(cpu)));
	EXPECT_EQ(p->nr_cpus_allowed, 1);
	EXPECT_TRUE(p->cpus_ptr == &p->cpus_mask);
	// The mask already in force: nothing to do.
	EXPECT_EQ(set_cpus_allowed_ptr(p, cpumask_of(cpu)), 0);

	struct cpumask none = {};
	EXPECT_EQ(set_cpus_allowed_ptr(p, &none), -EINVAL);
	EXPECT_TRUE(cpumask_equal(&p->cpus_mask, cpumask_of(cpu)));

	// Only CPUs that are not online: nowhere to run.
	struct cpumask offline;
	cpumask_andnot(&offline, cpu_possible_mask, cpu_online_mask);
	if (!cpumask_empty(&offline)) {
		EXPECT_EQ(set_cpus_allowed_ptr(p, &offline), -EINVAL);
		EXPECT_TRUE(cpumask_equal(&p->cpus_mask, cpumask_of(cpu)));
	}

	EXPECT_EQ(set_cpus_allowed_ptr(p, cpu_possible_mask), 0);
	EXPECT_EQ(p->nr_cpus_allowed, static_cast<int>(cpumask_weight(cpu_possible_mask)));

	// User-facing changes respect a kernel thread's fixed binding.
	p->flags |= PF_NO_SETAFFINITY;
	EXPECT_EQ(__set_cpus_allowed_ptr(p, cpumask_of(cpu), AFFCHG_CHECK), -EINVAL);
	EXPECT_EQ(p->nr_cpus_allowed, static_cast<int>(cpumask_weight(cpu_possible_mask)));
	EXPECT_EQ(__set_cpus_allowed_ptr(p, cpumask_of(cpu), 0), 0);
	p->flags &= ~PF_NO_SETAFFINITY;

	// The woken task runs where its mask says.
	end_sleeper(p, &s);
	EXPECT_TRUE(ktask_wait_dead(p, 2000));
	EXPECT_EQ(task_cpu(p), cpu);
	ktask_free(p);
}

namespace {
void nothing(void *) {}
} // namespace

/*
 * Nested pins: the task stays pinned to its CPU across a switch until
 * the outermost migrate_enable, and may not be moved off it meanwhile.
 */
KTEST(sched_migrate, nested_migrate_disable_unpins_at_the_outermost_enable)
{
	struct task_struct *self = current;
	struct rq *rq = this_rq();
	unsigned int pinned = rq->nr_pinned;
	struct cpumask saved;
	cpumask_copy(&saved, &self->cpus_mask);

	migrate_disable();
	migrate_disable();
	EXPECT_EQ(self->migration_disabled, 2);
	EXPECT_EQ(rq->nr_pinned, pinned + 1);

	// Switched out while pinned: placement uses this CPU alone.
	struct task_struct *p = ktask_create(nothing, nullptr, "ktest-pin", 0);
	ASSERT_TRUE(p != nullptr);
	ktask_start(p);
	EXPECT_TRUE(ktask_wait_dead(p, 2000));
	ktask_free(p);
	EXPECT_TRUE(self->cpus_ptr == cpumask_of(smp_processor_id()));

	// Moving a pinned task off its CPU is refused.
	struct cpumask others;
	cpumask_andnot(&others, cpu_possible_mask, cpumask_of(smp_processor_id()));
	if (!cpumask_empty(&others))
		EXPECT_EQ(set_cpus_allowed_ptr(self, &others), -EBUSY);

	migrate_enable();
	EXPECT_EQ(self->migration_disabled, 1);
	EXPECT_TRUE(self->cpus_ptr != &self->cpus_mask);
	EXPECT_EQ(rq->nr_pinned, pinned + 1);

	migrate_enable();
	EXPECT_EQ(self->migration_disabled, 0);
	EXPECT_TRUE(self->cpus_ptr == &self->cpus_mask);
	EXPECT_EQ(rq->nr_pinned, pinned);
	EXPECT_TRUE(cpumask_equal(&self->cpus_mask, &saved));
}

/* ------------------------------------------------------ more than one CPU */

namespace {

struct spinner {
	bool stop;
	int last_cpu;
};

void spin_and_record(void *arg)
{
	auto *s = static_cast<struct spinner *>(arg);
	while (!READ_ONCE(s->stop)) {
		WRITE_ONCE(s->last_cpu, smp_processor_id());
		cond_resched();
		cpu_relax();
	}
}

/* Two online CPUs other than the runner's, or false. */
bool two_other_cpus(int *a, int *b)
{
	*a = *b = -1;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (static_cast<int>(cpu) == smp_processor_id())
			continue;
		if (*a < 0)
			*a = static_cast<int>(cpu);
		else if (*b < 0)
			*b = static_cast<int>(cpu);
	}
	return *b >= 0;
}

} // namespace

/* A mask that excludes where the task runs returns only once it runs on an allowed CPU. */
KTEST(sched_migrate, affinity_change_returns_after_the_running_task_moved)
{
	int from, to;
	if (!two_other_cpus(&from, &to))
		return ktest_skip(t, "needs three online CPUs");
	struct spinner s = { false, -1 };
	struct task_struct *p = ktask_create(spin_and_record, &s, "ktest-move", 0);
	ASSERT_TRUE(p != nullptr);
	ASSERT_EQ(set_cpus_allowed_ptr(p, cpumask_of(static_cast<unsigned int>(from))), 0);
	ktask_start(p);
	unsigned long end = jiffies + msecs_to_jiffies(2000);
	while (READ_ONCE(s.last_cpu) != from && time_before(jiffies, end))
		cond_resched();
	ASSERT_EQ(READ_ONCE(s.last_cpu), from);

	EXPECT_EQ(set_cpus_allowed_ptr(p, cpumask_of(static_cast<unsigned int>(to))), 0);
	EXPECT_EQ(task_cpu(p), static_cast<unsigned int>(to));
	WRITE_ONCE(s.last_cpu, -1);
	end = jiffies + msecs_to_jiffies(2000);
	while (READ_ONCE(s.last_cpu) < 0 && time_before(jiffies, end))
		cond_resched();
	EXPECT_EQ(READ_ONCE(s.last_cpu), to);

	WRITE_ONCE(s.stop, true);
	EXPECT_TRUE(ktask_wait_dead(p, 2000));
	ktask_free(p);
}

/* A sleeper bound to another CPU is woken there, through that CPU's wake list. */
KTEST(sched_migrate, remote_wake_up_runs_on_the_bound_cpu)
{
	int other, unused;
	two_other_cpus(&other, &unused);
	if (other < 0)
		return ktest_skip(t, "needs two online CPUs");
	struct sleeper s = { TSTATE_INTERRUPTIBLE, false, -1 };
	struct task_struct *p = ktask_create(sleep_in_state, &s, "ktest-remote", 0);
	ASSERT_TRUE(p != nullptr);
	ASSERT_EQ(set_cpus_allowed_ptr(p, cpumask_of(static_cast<unsigned int>(other))), 0);
	ktask_start(p);
	ASSERT_TRUE(ktask_wait_asleep(p, 2000));
	for (int i = 0; i < 3; i++) {
		WRITE_ONCE(s.woke_on, -1);
		EXPECT_EQ(wake_up_process(p), 1);
		unsigned long end = jiffies + msecs_to_jiffies(2000);
		while (READ_ONCE(s.woke_on) < 0 && time_before(jiffies, end))
			cond_resched();
		EXPECT_EQ(READ_ONCE(s.woke_on), other);
		ASSERT_TRUE(ktask_wait_asleep(p, 2000));
	}
	end_sleeper(p, &s);
	EXPECT_TRUE(ktask_wait_dead(p, 2000));
	ktask_free(p);
}
