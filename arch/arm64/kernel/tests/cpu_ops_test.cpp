/*
 * Each CPU's operations come from its device-tree enable method, and the
 * spin-table ones cannot take a CPU down.
 */
#include <asm/cpu_ops.h>
#include <asm/smp.h>
#include <tovek/cpuhotplug.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/of.h>
#include <tovek/smp.h>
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
