/*
 * Power-off, restart and halt.
 * PENDING: stopping the other CPUs, reboot notifiers, device shutdown and
 * the restart-handler chain.
 */
#include <tovek/kernel.h>
#include <asm/sysreg.h>

extern "C" {

void (*pm_power_off)(void);
void (*arm_pm_restart)(const char *cmd);

void machine_halt(void)
{
	local_daif_mask();
	for (;;)
		wfi();
}

void machine_power_off(void)
{
	local_daif_mask();
	if (pm_power_off)
		pm_power_off();
	machine_halt();
}

void machine_restart(const char *cmd)
{
	local_daif_mask();
	if (arm_pm_restart)
		arm_pm_restart(cmd);
	pr_emerg("Reboot failed -- System halted\n");
	machine_halt();
}

}
