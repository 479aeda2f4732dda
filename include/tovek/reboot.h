/*
 * Stopping the machine: the kind of reset the restart handlers are asked
 * for, the restart-handler chain they register on, and the platform's
 * power-off hook.
 */
#pragma once

#include <tovek/notifier.h>

enum reboot_mode {
	REBOOT_COLD = 0,
	REBOOT_WARM = 1,
	REBOOT_HARD = 2,
	REBOOT_SOFT = 3,
	REBOOT_GPIO = 4,
};

extern "C" {
extern enum reboot_mode reboot_mode;

/* The platform's power-off operation; null when nothing can power off. */
extern void (*pm_power_off)(void);

/*
 * Machine-reset handlers, called last on restart with interrupts off and
 * (action = reboot_mode, data = command or null). A handler that cannot
 * reset returns, and the next lower priority gets its turn.
 */
int register_restart_handler(struct notifier_block *nb);
int unregister_restart_handler(struct notifier_block *nb);
/* Runs the handlers; returns only when none of them reset the machine. */
void do_kernel_restart(const char *cmd);
}
