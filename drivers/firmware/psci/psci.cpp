/*
 * PSCI from the device tree: the conduit, power-off and reset.
 * PENDING: the PSCI driver proper (version and feature probing, CPU
 * operations, suspend) working on the unflattened tree.
 */
#include <tovek/psci.h>
#include <tovek/kernel.h>
#include <tovek/libfdt.h>
#include <tovek/errno.h>
#include <tovek/string.h>

extern "C" {

enum arm_smccc_conduit psci_conduit = SMCCC_CONDUIT_NONE;
extern void (*pm_power_off)(void);
extern void (*arm_pm_restart)(const char *cmd);

static void psci_sys_poweroff(void)
{
	arm_smccc_1_1_invoke(PSCI_0_2_FN_SYSTEM_OFF, 0, 0, 0, nullptr);
}

static void psci_sys_reset(const char *cmd)
{
	arm_smccc_1_1_invoke(PSCI_0_2_FN_SYSTEM_RESET, 0, 0, 0, nullptr);
}

int psci_dt_init(const void *fdt)
{
	static const char *const compatibles[] = { "arm,psci-1.0", "arm,psci-0.2" };
	int node = -1;

	for (const char *compat : compatibles) {
		node = fdt_node_offset_by_compatible(fdt, -1, compat);
		if (node >= 0)
			break;
	}
	if (node < 0)
		return -ENODEV;

	const char *method = static_cast<const char *>(fdt_getprop(fdt, node, "method", nullptr));
	if (!method) {
		pr_warn("psci: missing \"method\" property\n");
		return -ENXIO;
	}
	if (!strcmp(method, "hvc")) {
		psci_conduit = SMCCC_CONDUIT_HVC;
	} else if (!strcmp(method, "smc")) {
		psci_conduit = SMCCC_CONDUIT_SMC;
	} else {
		pr_warn("psci: invalid \"method\" property: %s\n", method);
		return -EINVAL;
	}
	pm_power_off = psci_sys_poweroff;
	arm_pm_restart = psci_sys_reset;
	return 0;
}

}
