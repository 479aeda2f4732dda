/*
 * Starting, stopping and killing CPUs through PSCI firmware calls.
 */
#include <asm/cpu_ops.h>
#include <asm/memory.h>
#include <asm/setup.h>
#include <asm/smp.h>
#include <tovek/delay.h>
#include <tovek/errno.h>
#include <tovek/jiffies.h>
#include <tovek/printk.h>
#include <tovek/psci.h>
#include <tovek/sched.h>

extern "C" void secondary_entry(void);

namespace {

/* CPU_OFF's power state: a power-down state, everything else zero. */
constexpr u32 PSCI_POWER_STATE_TYPE_POWER_DOWN = 1U << 16;
constexpr int PSCI_0_2_AFFINITY_LEVEL_OFF = 1;

int cpu_psci_cpu_init(unsigned int)
{
	return 0;
}

int cpu_psci_cpu_prepare(unsigned int cpu)
{
	if (!psci_ops.cpu_on) {
		pr_err("psci: no cpu_on method, not booting CPU%d\n", cpu);
		return -ENODEV;
	}
	return 0;
}

int cpu_psci_cpu_boot(unsigned int cpu)
{
	if (!psci_ops.cpu_on)
		return -ENODEV;
	int err = psci_ops.cpu_on(cpu_logical_map(cpu), __pa_symbol(secondary_entry));
	if (err)
		pr_err("psci: failed to boot CPU%d (%d)\n", cpu, err);
	return err;
}

bool cpu_psci_cpu_can_disable(unsigned int cpu)
{
	return !psci_tos_resident_on(static_cast<int>(cpu));
}

int cpu_psci_cpu_disable(unsigned int cpu)
{
	if (!psci_ops.cpu_off)
		return -EOPNOTSUPP;
	// A trusted OS that lives on this CPU cannot be migrated away.
	if (psci_tos_resident_on(static_cast<int>(cpu)))
		return -EPERM;
	return 0;
}

void cpu_psci_cpu_die(unsigned int cpu)
{
	if (!psci_ops.cpu_off)
		return;
	int ret = psci_ops.cpu_off(PSCI_POWER_STATE_TYPE_POWER_DOWN);
	pr_crit("unable to power off CPU%u (%d)\n", cpu, ret);
}

int cpu_psci_cpu_kill(unsigned int cpu)
{
	// Without AFFINITY_INFO nothing can tell: take the CPU as dead.
	if (!psci_ops.affinity_info)
		return 0;

	// The dying CPU may not have reached CPU_OFF yet: give it 100 ms.
	unsigned long start = jiffies, end = start + msecs_to_jiffies(100);
	int err;
	do {
		err = psci_ops.affinity_info(cpu_logical_map(cpu), 0);
		if (err == PSCI_0_2_AFFINITY_LEVEL_OFF) {
			pr_info("psci: CPU%d killed (polled %d ms)\n", cpu,
				static_cast<int>(jiffies_to_msecs(jiffies - start)));
			return 0;
		}
		// A short busy wait between polls: there is no usleep_range.
		udelay(100);
		cond_resched();
	} while (time_before(jiffies, end));

	pr_warn("psci: CPU%d may not have shut down cleanly (AFFINITY_INFO reports %d)\n", cpu, err);
	return -ETIMEDOUT;
}

} // namespace

extern "C" const struct cpu_operations cpu_psci_ops = {
	.name = "psci",
	.cpu_init = cpu_psci_cpu_init,
	.cpu_prepare = cpu_psci_cpu_prepare,
	.cpu_boot = cpu_psci_cpu_boot,
	.cpu_postboot = nullptr,
	.cpu_can_disable = cpu_psci_cpu_can_disable,
	.cpu_disable = cpu_psci_cpu_disable,
	.cpu_die = cpu_psci_cpu_die,
	.cpu_kill = cpu_psci_cpu_kill,
	.cpu_init_idle = nullptr,
	.cpu_suspend = nullptr,
};
