/*
 * The spin-table method: the firmware holds each secondary in a loop
 * reading its release address; the kernel writes its holding pen there,
 * then lets one CPU at a time out of the pen by its hardware id.
 */
#include <asm/boot.h>
#include <asm/cacheflush.h>
#include <asm/cpu_ops.h>
#include <asm/io.h>
#include <asm/memory.h>
#include <asm/setup.h>
#include <asm/sysreg.h>
#include <tovek/errno.h>
#include <tovek/of.h>
#include <tovek/printk.h>

extern "C" {
void secondary_holding_pen(void);
/* An array, not per-CPU: read from the device tree before the per-CPU areas exist. */
u64 cpu_release_addr[NR_CPUS];
}

namespace {

int smp_spin_table_cpu_init(unsigned int cpu)
{
	struct device_node *dn = of_get_cpu_node(static_cast<int>(cpu), nullptr);
	if (!dn)
		return -ENODEV;
	int ret = of_property_read_u64(dn, "cpu-release-addr", &cpu_release_addr[cpu]);
	if (ret)
		pr_err("CPU %d: missing or invalid cpu-release-addr property\n", cpu);
	of_node_put(dn);
	return ret;
}

int smp_spin_table_cpu_prepare(unsigned int cpu)
{
	if (!cpu_release_addr[cpu])
		return -ENODEV;
	// The release address may lie outside the kernel's memory.
	auto *release = static_cast<volatile u64 *>(ioremap_cache(cpu_release_addr[cpu], sizeof(u64)));
	if (!release)
		return -ENOMEM;
	// The waiting CPU runs with its caches off: the write must reach memory before the event.
	*release = __pa_symbol(secondary_holding_pen);
	__flush_dcache_area(const_cast<u64 *>(release), sizeof(u64));
	sev();
	iounmap(const_cast<u64 *>(release));
	return 0;
}

int smp_spin_table_cpu_boot(unsigned int cpu)
{
	// The pen reads the word with its caches off, as above.
	WRITE_ONCE(secondary_holding_pen_release, cpu_logical_map(cpu));
	__flush_dcache_area(&secondary_holding_pen_release, sizeof(secondary_holding_pen_release));
	sev();
	return 0;
}

} // namespace

// Spin-table CPUs cannot leave the kernel: no disable, die or kill.
extern "C" const struct cpu_operations smp_spin_table_ops = {
	.name = "spin-table",
	.cpu_init = smp_spin_table_cpu_init,
	.cpu_prepare = smp_spin_table_cpu_prepare,
	.cpu_boot = smp_spin_table_cpu_boot,
	.cpu_postboot = nullptr,
	.cpu_can_disable = nullptr,
	.cpu_disable = nullptr,
	.cpu_die = nullptr,
	.cpu_kill = nullptr,
	.cpu_init_idle = nullptr,
	.cpu_suspend = nullptr,
};
