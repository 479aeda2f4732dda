/* State of the PSCI client that its tests save, inspect and restore. */
#pragma once

#include <tovek/notifier.h>
#include <tovek/psci.h>
#include <tovek/suspend.h>

typedef unsigned long (psci_fn)(unsigned long function_id, unsigned long arg0,
				unsigned long arg1, unsigned long arg2);

extern psci_fn *invoke_psci_fn;
extern struct psci_0_1_function_ids psci_0_1_function_ids;
extern u32 psci_cpu_suspend_feature;
extern bool psci_system_reset2_supported;
extern int resident_cpu;
extern struct notifier_block psci_sys_reset_nb;
extern const struct platform_suspend_ops psci_suspend_ops;
