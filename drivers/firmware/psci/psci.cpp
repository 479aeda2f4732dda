/*
 * The PSCI client: finds the firmware through the device tree (or ACPI),
 * picks the conduit, probes the version and features, and installs the
 * CPU operations, the restart handler, the power-off hook and the
 * system-suspend operations.
 */
#define pr_fmt(fmt) "psci: " fmt

#include <asm/acpi.h>
#include <asm/irqflags.h>
#include <asm/setup.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/of.h>
#include <tovek/reboot.h>
#include <tovek/string.h>
#include "psci_internal.h"

/* ------------------------------------------------------------ state */

psci_fn *invoke_psci_fn;
struct psci_0_1_function_ids psci_0_1_function_ids;
u32 psci_cpu_suspend_feature;
bool psci_system_reset2_supported;
int resident_cpu = -1;

extern "C" {
struct psci_operations psci_ops;
enum arm_smccc_conduit psci_conduit = SMCCC_CONDUIT_NONE;
}

/* ------------------------------------------------- calling firmware */

static unsigned long __invoke_psci_fn_hvc(unsigned long function_id, unsigned long arg0,
					  unsigned long arg1, unsigned long arg2)
{
	struct arm_smccc_res res;
	__arm_smccc_hvc(function_id, arg0, arg1, arg2, 0, 0, 0, 0, &res, nullptr);
	return res.a0;
}

static unsigned long __invoke_psci_fn_smc(unsigned long function_id, unsigned long arg0,
					  unsigned long arg1, unsigned long arg2)
{
	struct arm_smccc_res res;
	__arm_smccc_smc(function_id, arg0, arg1, arg2, 0, 0, 0, 0, &res, nullptr);
	return res.a0;
}

/* Firmware status never leaves this file: it becomes an error number here. */
static int psci_status_to_errno(int ret)
{
	switch (ret) {
	case PSCI_RET_SUCCESS:
		return 0;
	case PSCI_RET_NOT_SUPPORTED:
		return -EOPNOTSUPP;
	case PSCI_RET_INVALID_PARAMS:
		return -EINVAL;
	case PSCI_RET_DENIED:
		return -EPERM;
	default:
		return -EINVAL;
	}
}

static int psci_call_translated(unsigned long fn, unsigned long arg0, unsigned long arg1)
{
	return psci_status_to_errno(static_cast<int>(invoke_psci_fn(fn, arg0, arg1, 0)));
}

static int psci_features(u32 psci_func_id)
{
	return static_cast<int>(invoke_psci_fn(PSCI_1_0_FN_PSCI_FEATURES, psci_func_id, 0, 0));
}

static void set_conduit(enum arm_smccc_conduit conduit)
{
	invoke_psci_fn = conduit == SMCCC_CONDUIT_HVC ? __invoke_psci_fn_hvc : __invoke_psci_fn_smc;
	psci_conduit = conduit;
}

static int get_set_conduit_method(const struct device_node *np)
{
	const char *method;

	pr_info("probing for conduit method from DT.\n");
	if (of_property_read_string(np, "method", &method)) {
		pr_warn("missing \"method\" property\n");
		return -ENXIO;
	}
	if (!strcmp("hvc", method)) {
		set_conduit(SMCCC_CONDUIT_HVC);
	} else if (!strcmp("smc", method)) {
		set_conduit(SMCCC_CONDUIT_SMC);
	} else {
		pr_warn("invalid \"method\" property: %s\n", method);
		return -EINVAL;
	}
	return 0;
}

/* --------------------------------------------- the operations table */

static u32 psci_0_1_get_version(void)
{
	return 1; // 0.1: the firmware has no version call
}

static int psci_0_1_cpu_suspend(u32 state, unsigned long entry_point)
{
	return psci_call_translated(psci_0_1_function_ids.cpu_suspend, state, entry_point);
}

static int psci_0_1_cpu_off(u32 state)
{
	return psci_call_translated(psci_0_1_function_ids.cpu_off, state, 0);
}

static int psci_0_1_cpu_on(unsigned long cpuid, unsigned long entry_point)
{
	return psci_call_translated(psci_0_1_function_ids.cpu_on, cpuid, entry_point);
}

static int psci_0_1_migrate(unsigned long cpuid)
{
	return psci_call_translated(psci_0_1_function_ids.migrate, cpuid, 0);
}

static u32 psci_0_2_get_version(void)
{
	return static_cast<u32>(invoke_psci_fn(PSCI_0_2_FN_PSCI_VERSION, 0, 0, 0));
}

static int psci_0_2_cpu_suspend(u32 state, unsigned long entry_point)
{
	return psci_call_translated(PSCI_0_2_FN64_CPU_SUSPEND, state, entry_point);
}

static int psci_0_2_cpu_off(u32 state)
{
	return psci_call_translated(PSCI_0_2_FN_CPU_OFF, state, 0);
}

static int psci_0_2_cpu_on(unsigned long cpuid, unsigned long entry_point)
{
	return psci_call_translated(PSCI_0_2_FN64_CPU_ON, cpuid, entry_point);
}

static int psci_0_2_migrate(unsigned long cpuid)
{
	return psci_call_translated(PSCI_0_2_FN64_MIGRATE, cpuid, 0);
}

static int psci_affinity_info(unsigned long target_affinity, unsigned long lowest_affinity_level)
{
	return static_cast<int>(invoke_psci_fn(PSCI_0_2_FN64_AFFINITY_INFO, target_affinity,
					       lowest_affinity_level, 0));
}

static int psci_migrate_info_type(void)
{
	return static_cast<int>(invoke_psci_fn(PSCI_0_2_FN_MIGRATE_INFO_TYPE, 0, 0, 0));
}

static unsigned long psci_migrate_info_up_cpu(void)
{
	return invoke_psci_fn(PSCI_0_2_FN64_MIGRATE_INFO_UP_CPU, 0, 0, 0);
}

static constexpr struct psci_operations psci_0_2_ops = {
	.get_version = psci_0_2_get_version,
	.cpu_suspend = psci_0_2_cpu_suspend,
	.cpu_off = psci_0_2_cpu_off,
	.cpu_on = psci_0_2_cpu_on,
	.migrate = psci_0_2_migrate,
	.affinity_info = psci_affinity_info,
	.migrate_info_type = psci_migrate_info_type,
};

/* ------------------------------------------- power and reset hooks */

static int psci_sys_reset(struct notifier_block *, unsigned long, void *)
{
	if ((reboot_mode == REBOOT_WARM || reboot_mode == REBOOT_SOFT) &&
	    psci_system_reset2_supported) {
		// Cookie 0: the warm reset carries no vendor data.
		invoke_psci_fn(PSCI_1_1_FN64_SYSTEM_RESET2, PSCI_0_2_SYSTEM_RESET2_TYPE_WARM, 0, 0);
	} else {
		invoke_psci_fn(PSCI_0_2_FN_SYSTEM_RESET, 0, 0, 0);
	}
	return NOTIFY_DONE;
}

struct notifier_block psci_sys_reset_nb = {
	.notifier_call = psci_sys_reset,
	.next = nullptr,
	.priority = 129,
};

extern "C" void psci_sys_poweroff(void)
{
	invoke_psci_fn(PSCI_0_2_FN_SYSTEM_OFF, 0, 0, 0);
}

/*
 * PENDING(pm): cpu_suspend/cpu_resume (the architecture's CPU context save and
 * restore); without them the machine cannot come back, so nothing is
 * entered.
 */
static int psci_system_suspend_enter(suspend_state_t)
{
	return -EOPNOTSUPP;
}

const struct platform_suspend_ops psci_suspend_ops = {
	.valid = suspend_valid_only_mem,
	.enter = psci_system_suspend_enter,
};

/* ------------------------------------------------------- suspend states */

static bool psci_has_ext_power_state(void)
{
	return psci_cpu_suspend_feature & PSCI_1_0_FEATURES_CPU_SUSPEND_EXT_MASK;
}

static bool psci_power_state_loses_context(u32 state)
{
	u32 mask = psci_has_ext_power_state() ? PSCI_1_0_EXT_POWER_STATE_TYPE_MASK
					      : PSCI_0_2_POWER_STATE_TYPE_MASK;
	return state & mask;
}

extern "C" {

bool psci_tos_resident_on(int cpu)
{
	return cpu == resident_cpu;
}

bool psci_power_state_is_valid(u32 state)
{
	u32 reserved = psci_has_ext_power_state() ? PSCI_1_0_EXT_POWER_STATE_MASK
						  : PSCI_0_2_POWER_STATE_MASK;
	return !(state & reserved);
}

bool psci_has_osi_support(void)
{
	return psci_cpu_suspend_feature & PSCI_1_0_FEATURES_CPU_SUSPEND_PF_MASK;
}

int psci_set_osi_mode(bool enable)
{
	return psci_call_translated(PSCI_1_0_FN_SET_SUSPEND_MODE, enable ? 1 : 0, 0);
}

int psci_cpu_suspend_enter(u32 state)
{
	// A 0.1 firmware may lack the call altogether.
	if (!psci_ops.cpu_suspend)
		return -EOPNOTSUPP;
	// PENDING(pm): states that lose context need cpu_suspend/cpu_resume (the
	// architecture's CPU context save and restore).
	if (psci_power_state_loses_context(state))
		return -EOPNOTSUPP;
	// A CPU in standby wakes only for an interrupt the GIC signals: with
	// priority masking, let every priority through and mask by PSTATE.I
	// for the time of the call instead.
	if (!irqs_masked_by_priority())
		return psci_ops.cpu_suspend(state, 0);

	unsigned long daif = read_sysreg(daif);
	write_daif(daif | PSR_I_BIT | PSR_F_BIT);
	u32 pmr = gic_read_pmr();
	gic_write_pmr(GIC_PRIO_IRQON | GIC_PRIO_PSR_I_SET);
	int ret = psci_ops.cpu_suspend(state, 0);
	gic_write_pmr(pmr);
	write_daif(daif);
	return ret;
}

const struct psci_0_1_function_ids *get_psci_0_1_function_ids(void)
{
	return &psci_0_1_function_ids;
}

}

/* ---------------------------------------------------------------- probe */

static int get_logical_index(u64 mpidr)
{
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_logical_map(cpu) == mpidr)
			return cpu;
	return -1;
}

static void psci_init_migrate(void)
{
	int type = psci_ops.migrate_info_type();

	if (type == PSCI_0_2_TOS_MP) {
		pr_info("Trusted OS migration not required\n");
		return;
	}
	if (type == PSCI_RET_NOT_SUPPORTED) {
		pr_info("MIGRATE_INFO_TYPE not supported.\n");
		return;
	}
	if (type != PSCI_0_2_TOS_UP_MIGRATE && type != PSCI_0_2_TOS_UP_NO_MIGRATE) {
		pr_err("MIGRATE_INFO_TYPE returned unknown type (%d)\n", type);
		return;
	}

	unsigned long cpuid = psci_migrate_info_up_cpu();
	if (cpuid & ~PSCI_MPIDR_AFFINITY_MASK) {
		pr_warn("MIGRATE_INFO_UP_CPU reported invalid physical ID (0x%lx)\n", cpuid);
		return;
	}
	resident_cpu = get_logical_index(cpuid);
	pr_info("Trusted OS resident on physical CPU 0x%lx\n", cpuid);
}

static void psci_init_smccc(void)
{
	u32 ver = ARM_SMCCC_VERSION_1_0;

	if (psci_features(ARM_SMCCC_VERSION_FUNC_ID) != PSCI_RET_NOT_SUPPORTED) {
		s32 answer = static_cast<s32>(invoke_psci_fn(ARM_SMCCC_VERSION_FUNC_ID, 0, 0, 0));
		if (answer > ARM_SMCCC_VERSION_1_0) {
			ver = static_cast<u32>(answer);
			arm_smccc_version_init(ver, psci_conduit);
		}
	}
	pr_info("SMC Calling Convention v%d.%d\n", PSCI_VERSION_MAJOR(ver), PSCI_VERSION_MINOR(ver));
}

static void psci_init_cpu_suspend(void)
{
	int feature = psci_features(PSCI_0_2_FN64_CPU_SUSPEND);
	if (feature != PSCI_RET_NOT_SUPPORTED)
		psci_cpu_suspend_feature = static_cast<u32>(feature);
}

static void psci_init_system_suspend(void)
{
	if (psci_features(PSCI_1_0_FN64_SYSTEM_SUSPEND) != PSCI_RET_NOT_SUPPORTED)
		suspend_set_ops(&psci_suspend_ops);
}

static void psci_init_system_reset2(void)
{
	if (psci_features(PSCI_1_1_FN64_SYSTEM_RESET2) != PSCI_RET_NOT_SUPPORTED)
		psci_system_reset2_supported = true;
}

static int psci_probe(void)
{
	u32 ver = psci_0_2_get_version();

	pr_info("PSCIv%d.%d detected in firmware.\n", PSCI_VERSION_MAJOR(ver), PSCI_VERSION_MINOR(ver));
	if (PSCI_VERSION_MAJOR(ver) == 0 && PSCI_VERSION_MINOR(ver) < 2) {
		pr_err("Conflicting PSCI version detected.\n");
		return -EINVAL;
	}

	pr_info("Using standard PSCI v0.2 function IDs\n");
	psci_ops = psci_0_2_ops;
	register_restart_handler(&psci_sys_reset_nb);
	pm_power_off = psci_sys_poweroff;

	psci_init_migrate();

	if (PSCI_VERSION_MAJOR(ver) >= 1) {
		psci_init_smccc();
		psci_init_cpu_suspend();
		psci_init_system_suspend();
		psci_init_system_reset2();
	}
	return 0;
}

/* ------------------------------------------------- finding the firmware */

typedef int (*psci_initcall_t)(const struct device_node *np);

static int psci_0_1_init(const struct device_node *np)
{
	int err = get_set_conduit_method(np);
	if (err)
		return err;

	pr_info("Using PSCI v0.1 Function IDs from DT\n");
	psci_ops.get_version = psci_0_1_get_version;

	u32 id;
	if (!of_property_read_u32(np, "cpu_suspend", &id)) {
		psci_0_1_function_ids.cpu_suspend = id;
		psci_ops.cpu_suspend = psci_0_1_cpu_suspend;
	}
	if (!of_property_read_u32(np, "cpu_off", &id)) {
		psci_0_1_function_ids.cpu_off = id;
		psci_ops.cpu_off = psci_0_1_cpu_off;
	}
	if (!of_property_read_u32(np, "cpu_on", &id)) {
		psci_0_1_function_ids.cpu_on = id;
		psci_ops.cpu_on = psci_0_1_cpu_on;
	}
	if (!of_property_read_u32(np, "migrate", &id)) {
		psci_0_1_function_ids.migrate = id;
		psci_ops.migrate = psci_0_1_migrate;
	}
	return 0;
}

static int psci_0_2_init(const struct device_node *np)
{
	int err = get_set_conduit_method(np);
	if (err)
		return err;
	return psci_probe();
}

static void psci_1_0_set_platform_mode(void)
{
	if (psci_has_osi_support()) {
		pr_info("OSI mode supported.\n");
		// The firmware starts out platform-coordinated.
		psci_set_osi_mode(false);
	}
}

static int psci_1_0_init(const struct device_node *np)
{
	int err = psci_0_2_init(np);
	if (err)
		return err;
	psci_1_0_set_platform_mode();
	return 0;
}

static const struct of_device_id psci_of_match[] = {
	{ .compatible = "arm,psci", .data = reinterpret_cast<const void *>(psci_0_1_init) },
	{ .compatible = "arm,psci-0.2", .data = reinterpret_cast<const void *>(psci_0_2_init) },
	{ .compatible = "arm,psci-1.0", .data = reinterpret_cast<const void *>(psci_1_0_init) },
	{},
};

extern "C" {

int psci_dt_init(void)
{
	const struct of_device_id *match;
	struct device_node *np = of_find_matching_node_and_match(nullptr, psci_of_match, &match);

	if (!np || !of_device_is_available(np)) {
		of_node_put(np);
		return -ENODEV;
	}

	auto init_fn = reinterpret_cast<psci_initcall_t>(const_cast<void *>(match->data));
	int ret = init_fn(np);
	of_node_put(np);
	return ret;
}

int psci_acpi_init(void)
{
	if (!acpi_psci_present()) {
		pr_info("is not implemented in ACPI.\n");
		return -EOPNOTSUPP;
	}

	pr_info("probing for conduit method from ACPI.\n");
	set_conduit(acpi_psci_use_hvc() ? SMCCC_CONDUIT_HVC : SMCCC_CONDUIT_SMC);
	return psci_probe();
}

}
