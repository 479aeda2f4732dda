/*
 * The choice of each CPU's operations from its enable method.
 */
#include <asm/cpu_ops.h>
#include <tovek/errno.h>
#include <tovek/of.h>
#include <tovek/printk.h>
#include <tovek/string.h>

namespace {

/* An array, not per-CPU: chosen in setup_arch, before the per-CPU areas exist. */
const struct cpu_operations *cpu_ops[NR_CPUS];

/* Device-tree methods, in the order they are looked for. */
const struct cpu_operations *const dt_supported_cpu_ops[] = {
	&smp_spin_table_ops,
	&cpu_psci_ops,
};

const char *cpu_read_enable_method(int cpu)
{
	struct device_node *dn = of_get_cpu_node(cpu, nullptr);
	if (!dn) {
		if (!cpu)
			pr_err("Failed to find device node for boot cpu\n");
		return nullptr;
	}
	const char *method = static_cast<const char *>(of_get_property(dn, "enable-method", nullptr));
	// The boot CPU may have none: only the secondaries need one.
	if (!method && cpu)
		pr_err("%pOF: missing enable-method property\n", dn);
	of_node_put(dn);
	return method;
}

const struct cpu_operations *cpu_get_ops(const char *name)
{
	for (const struct cpu_operations *ops : dt_supported_cpu_ops)
		if (!strcmp(name, ops->name))
			return ops;
	return nullptr;
}

} // namespace

extern "C" {

// PENDING(acpi): ACPI enumeration (the "parking-protocol" and FADT "psci" choice).
int init_cpu_ops(int cpu)
{
	if (cpu < 0 || cpu >= NR_CPUS)
		return -EINVAL;
	const char *method = cpu_read_enable_method(cpu);
	if (!method)
		return -ENODEV;
	cpu_ops[cpu] = cpu_get_ops(method);
	if (!cpu_ops[cpu]) {
		pr_warn("Unsupported enable-method: %s\n", method);
		return -EOPNOTSUPP;
	}
	return 0;
}

const struct cpu_operations *get_cpu_ops(int cpu)
{
	return cpu >= 0 && cpu < NR_CPUS ? cpu_ops[cpu] : nullptr;
}

void set_cpu_ops(int cpu, const struct cpu_operations *ops)
{
	if (cpu >= 0 && cpu < NR_CPUS)
		cpu_ops[cpu] = ops;
}

}
