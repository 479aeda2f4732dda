/*
 * The restart-handler chain, the reboot mode it passes on, and the
 * platform's power-off hook.
 * PENDING(pm): the rest of restart, halt and power-off: the reboot system
 * call, the reboot notifier chain, kernel_restart/kernel_halt/
 * kernel_power_off with their preparation, migrate_to_reboot_cpu, the
 * orderly power-off and reboot helpers, Ctrl-Alt-Del, the "reboot="
 * option and the SysRq power-off key.
 */
#include <tovek/reboot.h>

extern "C" {

enum reboot_mode reboot_mode = REBOOT_COLD;
void (*pm_power_off)(void);

// An atomic chain: it runs with interrupts off and the other CPUs stopped.
static ATOMIC_NOTIFIER_HEAD(restart_handler_list);

int register_restart_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&restart_handler_list, nb);
}

int unregister_restart_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

void do_kernel_restart(const char *cmd)
{
	atomic_notifier_call_chain(&restart_handler_list, reboot_mode, const_cast<char *>(cmd));
}

}
