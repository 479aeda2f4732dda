/*
 * Each CPU's operations come from its device-tree enable method, the
 * spin-table ones cannot take a CPU down, and a CPU whose start was
 * accepted but that never comes online is reported and counted stuck.
 */
#include <asm/boot.h>
#include <asm/cacheflush.h>
#include <asm/cpu_ops.h>
#include <asm/smp.h>
#include <tovek/cpu.h>
#include <tovek/cpuhotplug.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/of.h>
#include <tovek/smp.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>

KTEST(cpu_ops, each_cpu_uses_the_method_its_node_names)
{
	char want[16];
	const char *expect = ktest_param("ktest.expect.enable_method", want, sizeof(want));
	unsigned int cpu, checked = 0;

	for_each_possible_cpu(cpu) {
		if (!cpu)
			continue;
		const struct cpu_operations *ops = get_cpu_ops(static_cast<int>(cpu));
		ASSERT_TRUE(ops != nullptr);
		struct device_node *dn = of_get_cpu_node(static_cast<int>(cpu), nullptr);
		ASSERT_TRUE(dn != nullptr);
		EXPECT_STREQ(ops->name, static_cast<const char *>(of_get_property(dn, "enable-method", nullptr)));
		of_node_put(dn);
		if (expect)
			EXPECT_STREQ(ops->name, expect);
		checked++;
	}
	if (!checked)
		ktest_skip(t, "needs a secondary CPU (--smp 2)");
}

static void ask_stuck(void *arg)
{
	*static_cast<bool *>(arg) = cpus_are_stuck_in_kernel();
}

KTEST(cpu_ops, spin_table_cpus_stay_in_the_kernel)
{
	unsigned int cpu, found = nr_cpu_ids;
	for_each_online_cpu(cpu)
		if (get_cpu_ops(static_cast<int>(cpu)) == &smp_spin_table_ops)
			found = cpu;
	if (found >= nr_cpu_ids)
		return ktest_skip(t, "no CPU uses the spin table");
	EXPECT_TRUE(cpu_release_addr[found] != 0);
	// Nothing can take it out of the kernel again: hot-unplug is refused
	// before anything changes, and kexec would find it stuck.
	EXPECT_EQ(cpu_down(found), -EOPNOTSUPP);
	EXPECT_TRUE(cpu_online(found));
	EXPECT_EQ(cpuhp_get_state(found), CPUHP_ONLINE);
	// Asked on that CPU, kexec's question has the answer "stuck".
	bool stuck = false;
	EXPECT_EQ(smp_call_function_single(static_cast<int>(found), ask_stuck, &stuck, 1), 0);
	EXPECT_TRUE(stuck);
}

namespace {

/* The firmware accepts the start, and the CPU never runs. */
int boot_accepted_never_runs(unsigned int)
{
	return 0;
}

struct cpu_operations silent_ops;

void set_early_boot_status(u64 status)
{
	__early_cpu_boot_status = status;
	// Secondaries write it with the MMU off: leave no dirty line over their word.
	__flush_dcache_area(&__early_cpu_boot_status, sizeof(__early_cpu_boot_status));
}

} // namespace

/*
 * A CPU that stopped before its MMU was on, for want of 52-bit virtual
 * addresses, leaves its status word at -1 and the early word at 0x102:
 * the bring-up gives up after its wait, says why, counts the CPU stuck
 * (so kexec is refused) and leaves it offline.
 */
KTEST(cpu_ops, secondary_that_never_comes_online_is_stuck)
{
	unsigned int cpu, victim = nr_cpu_ids;
	for_each_online_cpu(cpu)
		if (cpu != static_cast<unsigned int>(smp_processor_id()))
			victim = cpu;
	if (victim >= nr_cpu_ids)
		return ktest_skip(t, "needs a secondary CPU (--smp 2)");
	const struct cpu_operations *ops = get_cpu_ops(static_cast<int>(victim));
	if (!ops || !ops->cpu_die)
		return ktest_skip(t, "the CPU's enable method cannot take it down");
	ASSERT_EQ(cpu_down(victim), 0);

	silent_ops = *ops;
	silent_ops.cpu_boot = boot_accepted_never_runs;
	set_cpu_ops(static_cast<int>(victim), &silent_ops);
	set_early_boot_status(CPU_STUCK_IN_KERNEL | CPU_STUCK_REASON_52_BIT_VA);
	bool stuck_before = cpus_are_stuck_in_kernel();
	ktest_capture_start();
	int up = cpu_up(victim);
	ktest_capture_stop();
	bool stuck_after = cpus_are_stuck_in_kernel();
	set_early_boot_status(0);
	set_cpu_ops(static_cast<int>(victim), ops);

	EXPECT_EQ(up, -EIO);
	EXPECT_FALSE(cpu_online(victim));
	EXPECT_EQ(cpuhp_get_state(victim), CPUHP_OFFLINE);
	static const char *const reports[] = {
		"failed to come online", "is stuck in kernel", "does not support 52-bit VAs",
	};
	char line[64];
	for (const char *report : reports) {
		snprintf(line, sizeof(line), "CPU%u: %s\n", victim, report);
		EXPECT_EQ(ktest_capture_count(line), 1);
	}
	snprintf(line, sizeof(line), "CPU%u: does not support 64K granule", victim);
	EXPECT_EQ(ktest_capture_count(line), 0);
	EXPECT_FALSE(stuck_before);
	EXPECT_TRUE(stuck_after);

	// The CPU really sits in the firmware: it can still come up. The
	// count stays, as it would for a CPU that is stuck for good.
	EXPECT_EQ(cpu_up(victim), 0);
	EXPECT_TRUE(cpu_online(victim));
}
