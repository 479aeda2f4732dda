/*
 * Interrupts of a CPU that goes down: a line aimed at it alone moves to
 * the CPUs that stay and is reported; a line that may also use another
 * online CPU moves there quietly.
 */
#include "irq_fixture.h"

#include <tovek/cpuhotplug.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/sched.h>
#include <tovek/sprintf.h>
#include <asm/cpu_ops.h>

static irqreturn_t hotplug_test_handler(int, void *)
{
	return IRQ_HANDLED;
}

static int hotplug_cookie;

static const struct moved_line_case {
	const char *name;
	bool with_this_cpu;  // the line may also use the test's CPU
} moved_line_cases[] = {
	{ "only the dying cpu", false },
	{ "the dying cpu and another", true },
};

KTEST_TABLE(irq_cpuhotplug, line_aimed_at_a_dying_cpu_moves_to_one_that_stays, moved_line_cases, c)
{
	unsigned int me = smp_processor_id(), victim = nr_cpu_ids, cpu;
	for_each_online_cpu(cpu)
		if (cpu != me)
			victim = cpu;
	const struct cpu_operations *ops = victim < nr_cpu_ids ? get_cpu_ops(static_cast<int>(victim)) : nullptr;
	if (!ops || !ops->cpu_die)
		return ktest_skip(t, "needs a secondary CPU that can go down (--smp 2, PSCI)");

	managed_line l;
	ASSERT_TRUE(l.line.ok());
	struct cpumask mask = {};
	cpumask_set_cpu(victim, &mask);
	if (c.with_this_cpu)
		cpumask_set_cpu(me, &mask);
	ASSERT_EQ(irq_set_affinity(l.irq(), &mask), 0);
	ASSERT_EQ(request_irq(l.irq(), hotplug_test_handler, 0, "hotplug", &hotplug_cookie), 0);
	// The line starts aimed at the dying CPU.
	irq_data_update_effective_affinity(&l.desc()->irq_data, cpumask_of(victim));
	cpumask_clear(&managing_state.last_affinity);

	ktest_capture_start();
	int down = cpu_down(victim);
	ktest_capture_stop();
	EXPECT_EQ(down, 0);
	// The chip is asked again, with CPUs that stay to choose from.
	EXPECT_TRUE(cpumask_intersects(&managing_state.last_affinity, cpu_online_mask));
	char line[64];
	snprintf(line, sizeof(line), "IRQ %u: no longer affine to CPU%u", l.irq(), victim);
	EXPECT_EQ(ktest_capture_count(line), c.with_this_cpu ? 0 : 1);
	if (c.with_this_cpu)
		EXPECT_TRUE(cpumask_equal(&managing_state.last_affinity, &mask));
	else
		EXPECT_TRUE(cpumask_equal(&managing_state.last_affinity, cpu_online_mask));

	EXPECT_EQ(cpu_up(victim), 0);
	free_irq(l.irq(), &hotplug_cookie);
}
