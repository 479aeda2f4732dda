/*
 * The CPU hot-plug state machine: a CPU goes offline through the
 * firmware and comes back, a failing state turns the walk back, and
 * dynamic states are handed out until the range is full.
 */
#include <tovek/cpu.h>
#include <tovek/cpuhotplug.h>
#include <tovek/cpumask.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/kthread.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ktest_cpus.h>
#include <tovek/ktest_wait.h>
#include <tovek/gfp.h>
#include <tovek/mm.h>
#include <tovek/mmzone.h>
#include <tovek/rcupdate.h>
#include <tovek/softirq.h>
#include <tovek/sched.h>
#include <tovek/smp.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/timer.h>
#include <asm/cpu_ops.h>
#include <asm/smp.h>

namespace {

/* The highest online CPU other than this one, or nr_cpu_ids. */
unsigned int victim_cpu(void)
{
	unsigned int cpu, found = nr_cpu_ids;
	for_each_online_cpu(cpu)
		if (cpu != static_cast<unsigned int>(smp_processor_id()))
			found = cpu;
	return found;
}

void mark_ran(void *arg)
{
	*static_cast<int *>(arg) = static_cast<int>(smp_processor_id());
}

} // namespace

KTEST(cpu_hotplug, cpu_goes_offline_through_the_firmware_and_comes_back)
{
	unsigned int cpu = victim_cpu();
	if (cpu >= nr_cpu_ids)
		return ktest_skip(t, "needs a secondary CPU (--smp 2)");
	const struct cpu_operations *ops = get_cpu_ops(static_cast<int>(cpu));
	if (!ops || !ops->cpu_die)
		return ktest_skip(t, "the CPU's enable method cannot take it down");

	unsigned int online = num_online_cpus();
	ktest_capture_start();
	int down = cpu_down(cpu);
	ktest_capture_stop();
	EXPECT_EQ(down, 0);
	EXPECT_FALSE(cpu_online(cpu));
	EXPECT_EQ(num_online_cpus(), online - 1);
	EXPECT_EQ(cpuhp_get_state(cpu), CPUHP_OFFLINE);
	char line[48];
	snprintf(line, sizeof(line), "CPU%u: shutdown", cpu);
	EXPECT_EQ(ktest_capture_count(line), 1);
	snprintf(line, sizeof(line), "psci: CPU%u killed", cpu);
	EXPECT_EQ(ktest_capture_count(line), 1);
	// An offline CPU takes no calls.
	int ran = -1;
	EXPECT_EQ(smp_call_function_single(static_cast<int>(cpu), mark_ran, &ran, 1), -ENXIO);
	// Taking it down again changes nothing, unless it would be the last.
	EXPECT_EQ(cpu_down(cpu), num_online_cpus() > 1 ? 0 : -EBUSY);

	ktest_capture_start();
	int up = cpu_up(cpu);
	ktest_capture_stop();
	EXPECT_EQ(up, 0);
	EXPECT_TRUE(cpu_online(cpu));
	EXPECT_EQ(num_online_cpus(), online);
	EXPECT_EQ(cpuhp_get_state(cpu), CPUHP_ONLINE);
	snprintf(line, sizeof(line), "CPU%u: Booted secondary processor", cpu);
	EXPECT_EQ(ktest_capture_count(line), 1);
	// It runs code again, its IPIs and its call queue working.
	EXPECT_EQ(smp_call_function_single(static_cast<int>(cpu), mark_ran, &ran, 1), 0);
	EXPECT_EQ(ran, static_cast<int>(cpu));
}

KTEST(cpu_hotplug, last_online_cpu_and_unknown_cpus_are_refused)
{
	if (num_online_cpus() == 1) {
		// Refused before the hot-plug lock: a reader holding it is no obstacle.
		cpus_read_lock();
		EXPECT_EQ(cpu_down(smp_processor_id()), -EBUSY);
		cpus_read_unlock();
	}
	EXPECT_EQ(cpu_up(nr_cpu_ids), -EINVAL);
	EXPECT_EQ(cpu_down(nr_cpu_ids), -EINVAL);
}

namespace {

int prep_calls, prep_teardowns, online_calls, online_teardowns;

int prep_up(unsigned int)
{
	prep_calls++;
	return 0;
}

int prep_down(unsigned int)
{
	prep_teardowns++;
	return 0;
}

int online_up(unsigned int)
{
	online_calls++;
	return 0;
}

int online_down(unsigned int)
{
	online_teardowns++;
	return 0;
}

struct failing_step {
	const char *name;
	enum cpuhp_state where;
	int prep_runs;	 // times the test's prepare state ran, and was undone
	int online_runs; // the same for its online state
};

/*
 * A fault injected at a state while the CPU comes up: the states passed
 * are undone downwards and the CPU stays offline.
 */
const failing_step failing_steps[] = {
	// Below the test's states: nothing of them ran.
	{ "hrtimers prepare", CPUHP_HRTIMERS_PREPARE, 0, 0 },
	// The start of the CPU itself: the prepare state ran and was undone.
	{ "cpu bringup", CPUHP_BRINGUP_CPU, 1, 0 },
	// The test's own online state (CPUHP_INVALID stands for it): the CPU
	// came up and went down again, the state's own callbacks never ran.
	{ "test online state", CPUHP_INVALID, 1, 0 },
};

} // namespace

KTEST_TABLE(cpu_hotplug, failing_state_on_the_way_up_undoes_the_walk, failing_steps, c)
{
	unsigned int cpu = victim_cpu();
	if (cpu >= nr_cpu_ids)
		return ktest_skip(t, "needs a secondary CPU (--smp 2)");
	const struct cpu_operations *ops = get_cpu_ops(static_cast<int>(cpu));
	if (!ops || !ops->cpu_die)
		return ktest_skip(t, "the CPU's enable method cannot take it down");

	// A prepare state between hrtimers and timers, an online one in the dynamic range.
	int prep = __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "test:prepare", false, prep_up,
				       prep_down, false);
	int online = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:online", false, online_up,
					 online_down, false);
	EXPECT_GE(prep, CPUHP_BP_PREPARE_DYN);
	EXPECT_GE(online, CPUHP_AP_ONLINE_DYN);
	if (prep < 0 || online < 0)
		return;

	ktest_capture_start();
	EXPECT_EQ(cpu_down(cpu), 0);
	prep_calls = prep_teardowns = online_calls = online_teardowns = 0;
	cpuhp_set_fail(cpu, c.where == CPUHP_INVALID ? static_cast<enum cpuhp_state>(online) : c.where);
	EXPECT_EQ(cpu_up(cpu), -EAGAIN);
	ktest_capture_stop();
	EXPECT_FALSE(cpu_online(cpu));
	EXPECT_EQ(cpuhp_get_state(cpu), CPUHP_OFFLINE);
	EXPECT_EQ(prep_calls, c.prep_runs);
	EXPECT_EQ(prep_teardowns, c.prep_runs);
	EXPECT_EQ(online_calls, c.online_runs);
	EXPECT_EQ(online_teardowns, c.online_runs);

	// The injected fault was used up: the next request succeeds.
	EXPECT_EQ(cpu_up(cpu), 0);
	EXPECT_TRUE(cpu_online(cpu));
	__cpuhp_remove_state(static_cast<enum cpuhp_state>(online), false);
	__cpuhp_remove_state(static_cast<enum cpuhp_state>(prep), false);
}

namespace {

int noop(unsigned int)
{
	return 0;
}

} // namespace

KTEST(cpu_hotplug, dynamic_online_states_run_out_with_a_warning)
{
	int taken[CPUHP_AP_ONLINE_DYN_END - CPUHP_AP_ONLINE_DYN + 1];
	unsigned int n = 0;
	int ret;

	ktest_capture_start();
	while ((ret = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:dyn", false, noop, nullptr,
					  false)) > 0 && n < ARRAY_SIZE(taken))
		taken[n++] = ret;
	ktest_capture_stop();
	EXPECT_EQ(ret, -ENOSPC);
	EXPECT_EQ(ktest_capture_count("No more dynamic states available for CPU hotplug"), 1);
	for (unsigned int i = 0; i < n; i++) {
		EXPECT_GE(taken[i], CPUHP_AP_ONLINE_DYN);
		EXPECT_LE(taken[i], CPUHP_AP_ONLINE_DYN_END);
		__cpuhp_remove_state(static_cast<enum cpuhp_state>(taken[i]), false);
	}
	// Named fixed states are taken once; a state outside the table is refused.
	EXPECT_EQ(__cpuhp_setup_state(CPUHP_AP_SMPBOOT_THREADS, "again", false, noop, nullptr, false),
		  -EBUSY);
	EXPECT_EQ(__cpuhp_setup_state(CPUHP_ONLINE, "online", false, noop, nullptr, false), -EINVAL);
	EXPECT_EQ(__cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, nullptr, false, noop, nullptr, false),
		  -EINVAL);
}

namespace {

/* Which task and CPU ran a state's callback, by CPU. */
struct state_run {
	char comm[TASK_COMM_LEN];
	int on_cpu;
	bool irqs_off;
} state_runs[NR_CPUS];

int record_run(unsigned int cpu)
{
	struct state_run *r = &state_runs[cpu];
	memcpy(r->comm, current->comm, sizeof(r->comm));
	r->on_cpu = smp_processor_id();
	r->irqs_off = irqs_disabled();
	return 0;
}

bool can_take_down(unsigned int cpu)
{
	const struct cpu_operations *ops = cpu < nr_cpu_ids ? get_cpu_ops(static_cast<int>(cpu)) : nullptr;
	return ops && ops->cpu_die;
}

} // namespace

KTEST(cpu_hotplug, online_states_run_in_each_cpus_own_thread)
{
	memset(state_runs, 0, sizeof(state_runs));
	int state = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:where", true, record_run, nullptr, false);
	ASSERT_TRUE(state >= CPUHP_AP_ONLINE_DYN);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		char name[TASK_COMM_LEN];
		snprintf(name, sizeof(name), "cpuhp/%u", cpu);
		EXPECT_STREQ(state_runs[cpu].comm, name);
		EXPECT_EQ(state_runs[cpu].on_cpu, static_cast<int>(cpu));
		EXPECT_FALSE(state_runs[cpu].irqs_off);
	}
	__cpuhp_remove_state(static_cast<enum cpuhp_state>(state), false);
}

namespace {

int failing_teardown(unsigned int)
{
	return -EBUSY;
}

} // namespace

KTEST(cpu_hotplug, failing_online_teardown_brings_the_cpu_back)
{
	unsigned int cpu = victim_cpu();
	if (!can_take_down(cpu))
		return ktest_skip(t, "needs a secondary CPU that can go down (--smp 2, PSCI)");

	// Above the test's failing state: sched:active, which the rollback must restore.
	online_calls = 0;
	int failing = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:fail", false, nullptr,
					  failing_teardown, false);
	int above = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:above", false, online_up, nullptr, false);
	ASSERT_TRUE(failing > 0 && above > failing);
	EXPECT_EQ(cpu_down(cpu), -EBUSY);
	EXPECT_TRUE(cpu_online(cpu));
	EXPECT_TRUE(cpu_active(cpu));
	EXPECT_EQ(cpuhp_get_state(cpu), CPUHP_ONLINE);
	EXPECT_EQ(online_calls, 1);
	__cpuhp_remove_state(static_cast<enum cpuhp_state>(above), false);
	__cpuhp_remove_state(static_cast<enum cpuhp_state>(failing), false);
	// Nothing of the failed walk stays behind.
	EXPECT_EQ(cpu_down(cpu), 0);
	EXPECT_EQ(cpu_up(cpu), 0);
	EXPECT_EQ(cpuhp_get_state(cpu), CPUHP_ONLINE);
}

namespace {

struct spinner {
	int cpu;
	unsigned long rounds;
};

int spin_until_stopped(void *arg)
{
	auto *s = static_cast<struct spinner *>(arg);
	while (!kthread_should_stop()) {
		WRITE_ONCE(s->cpu, smp_processor_id());
		WRITE_ONCE(s->rounds, s->rounds + 1);
		cond_resched();
	}
	return 0;
}

struct running_task_case {
	const char *name;
	bool bound_to_victim;  // allowed on the dying CPU only
};

const running_task_case running_task_cases[] = {
	{ "allowed everywhere", false },
	{ "bound to the dying cpu", true },
};

} // namespace

/*
 * A task running on a CPU that goes down goes on running on another:
 * one bound there alone has its affinity widened.
 */
KTEST_TABLE(cpu_hotplug, running_task_moves_off_the_dying_cpu, running_task_cases, c)
{
	unsigned int cpu = victim_cpu();
	if (!can_take_down(cpu))
		return ktest_skip(t, "needs a secondary CPU that can go down (--smp 2, PSCI)");

	struct spinner s = { -1, 0 };
	struct task_struct *p = kthread_create(spin_until_stopped, &s, "ktest_spin");
	ASSERT_TRUE(!IS_ERR(p));
	EXPECT_EQ(set_cpus_allowed_ptr(p, cpumask_of(cpu)), 0);
	wake_up_process(p);
	int victim = static_cast<int>(cpu);
	EXPECT_TRUE(ktest_wait_until([&] { return READ_ONCE(s.cpu) == victim; }, 2000));
	if (!c.bound_to_victim)
		EXPECT_EQ(set_cpus_allowed_ptr(p, cpu_possible_mask), 0);

	EXPECT_EQ(cpu_down(cpu), 0);
	EXPECT_FALSE(cpu_online(cpu));
	EXPECT_TRUE(ktest_wait_until([&] { return READ_ONCE(s.cpu) != victim && READ_ONCE(s.cpu) >= 0; }, 2000));
	EXPECT_NE(task_cpu(p), cpu);
	EXPECT_TRUE(cpu_online(task_cpu(p)));
	unsigned long rounds = READ_ONCE(s.rounds);
	ktest_wait_until([&] { return READ_ONCE(s.rounds) > rounds; }, 2000);
	EXPECT_LT(rounds, READ_ONCE(s.rounds));
	EXPECT_LT(1u, cpumask_weight(&p->cpus_mask));

	EXPECT_EQ(cpu_up(cpu), 0);
	EXPECT_TRUE(cpu_online(cpu));
	EXPECT_EQ(cpuhp_get_state(cpu), CPUHP_ONLINE);
	kthread_stop(p);
}

namespace {

struct rcu_probe {
	struct callback_head head;
	int queued_on;
	bool ran;
} rcu_probes[4];

void rcu_probe_ran(struct callback_head *head)
{
	WRITE_ONCE(container_of(head, struct rcu_probe, head)->ran, true);
}

/*
 * In the dying CPU's last steps, interrupts masked: callbacks queued now
 * have no grace period left to run in there.
 */
int queue_rcu_probes(unsigned int cpu)
{
	for (auto &probe : rcu_probes) {
		probe.queued_on = smp_processor_id();
		call_rcu(&probe.head, rcu_probe_ran);
	}
	return 0;
}

/* A free slot among the dying states. */
constexpr enum cpuhp_state test_dying_state = static_cast<enum cpuhp_state>(CPUHP_AP_SMPCFD_DYING - 1);

bool all_probes_ran(void)
{
	for (auto &probe : rcu_probes)
		if (!READ_ONCE(probe.ran))
			return false;
	return true;
}

} // namespace

KTEST(cpu_hotplug, rcu_callbacks_left_on_the_dead_cpu_still_run)
{
	unsigned int cpu = victim_cpu();
	if (!can_take_down(cpu))
		return ktest_skip(t, "needs a secondary CPU that can go down (--smp 2, PSCI)");

	memset(rcu_probes, 0, sizeof(rcu_probes));
	ASSERT_EQ(__cpuhp_setup_state(test_dying_state, "test:rcu-dying", false, nullptr, queue_rcu_probes,
				      false), 0);
	EXPECT_EQ(cpu_down(cpu), 0);
	__cpuhp_remove_state(test_dying_state, false);
	EXPECT_EQ(rcu_probes[0].queued_on, static_cast<int>(cpu));
	// They run while the CPU they were queued on is still down.
	EXPECT_TRUE(ktest_wait_until(all_probes_ran, 3000));
	EXPECT_FALSE(cpu_online(cpu));
	EXPECT_EQ(cpu_up(cpu), 0);
}

namespace {

/* What the dying CPU leaves behind in its last masked step. */
struct leftovers {
	struct tasklet_struct tasklet;
	int tasklet_runs;
	struct zone *zone;
	int pcp_count;
} left;

void leftover_tasklet(unsigned long)
{
	WRITE_ONCE(left.tasklet_runs, left.tasklet_runs + 1);
}

int leave_tasklet_and_pages(unsigned int cpu)
{
	tasklet_schedule(&left.tasklet);
	struct page *page = alloc_pages(GFP_ATOMIC, 0);
	if (page) {
		left.zone = page_zone(page);
		__free_pages(page, 0);  // onto this CPU's per-CPU list
		left.pcp_count = per_cpu_ptr(left.zone->pageset, cpu)->pcp.count;
	}
	return 0;
}

} // namespace

KTEST(cpu_hotplug, dead_cpus_tasklets_and_per_cpu_pages_are_taken_over)
{
	unsigned int cpu = victim_cpu();
	if (!can_take_down(cpu))
		return ktest_skip(t, "needs a secondary CPU that can go down (--smp 2, PSCI)");

	memset(&left, 0, sizeof(left));
	tasklet_init(&left.tasklet, leftover_tasklet, 0);
	ASSERT_EQ(__cpuhp_setup_state(test_dying_state, "test:leftovers", false, nullptr,
				      leave_tasklet_and_pages, false), 0);
	EXPECT_EQ(cpu_down(cpu), 0);
	__cpuhp_remove_state(test_dying_state, false);
	ASSERT_TRUE(left.zone != nullptr);
	EXPECT_TRUE(left.pcp_count > 0);
	EXPECT_EQ(per_cpu_ptr(left.zone->pageset, cpu)->pcp.count, 0);
	ktest_wait_until([] { return READ_ONCE(left.tasklet_runs) != 0; }, 3000);
	EXPECT_EQ(READ_ONCE(left.tasklet_runs), 1);
	EXPECT_EQ(cpu_up(cpu), 0);
}

namespace {

struct held_off_down {
	unsigned int cpu;
	int result;
	bool done;
	struct ktest_cpu_thread th;
} hod;

void take_victim_down(void *)
{
	hod.result = cpu_down(hod.cpu);
	WRITE_ONCE(hod.done, true);
}

} // namespace

/* A reader of the CPU hot-plug lock holds a take-down off until it lets go. */
KTEST(cpu_hotplug, read_lock_holds_off_a_take_down)
{
	unsigned int cpu = victim_cpu();
	if (!can_take_down(cpu))
		return ktest_skip(t, "needs a secondary CPU that can go down (--smp 2, PSCI)");

	memset(&hod, 0, sizeof(hod));
	hod.cpu = cpu;
	cpus_read_lock();
	int err = ktest_cpu_thread_start(&hod.th, static_cast<unsigned int>(smp_processor_id()), take_victim_down,
					 nullptr);
	if (!err) {
		msleep(100);
		EXPECT_FALSE(READ_ONCE(hod.done));
		EXPECT_TRUE(cpu_online(cpu));
		EXPECT_EQ(cpuhp_get_state(cpu), CPUHP_ONLINE);
	}
	cpus_read_unlock();
	ASSERT_EQ(err, 0);
	ASSERT_TRUE(ktest_cpu_thread_wait(&hod.th, 10000));
	EXPECT_EQ(hod.result, 0);
	EXPECT_FALSE(cpu_online(cpu));
	EXPECT_EQ(cpu_up(cpu), 0);
	EXPECT_TRUE(cpu_online(cpu));

	// Taken and dropped again once the CPU is back, the read side is free.
	EXPECT_TRUE(cpus_read_trylock());
	cpus_read_unlock();
}
