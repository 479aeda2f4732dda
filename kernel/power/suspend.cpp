/*
 * The platform's sleep operations and the states they make available.
 * PENDING(pm): system suspend itself (pm_suspend, suspend-to-idle, the PM
 * notifier chain, the device phases, /sys/power, the statistics and the
 * test levels), pm_init's state labels and the "mem_sleep_default=" option.
 */
#include <tovek/suspend.h>

extern "C" {

DEFINE_MUTEX(system_transition_mutex);

const struct platform_suspend_ops *suspend_ops;
const char *mem_sleep_states[PM_SUSPEND_MAX];
const char *pm_states[PM_SUSPEND_MAX];
suspend_state_t mem_sleep_current = PM_SUSPEND_TO_IDLE;
// Past the last state: the deepest the platform accepts.
suspend_state_t mem_sleep_default = PM_SUSPEND_MAX;

void suspend_set_ops(const struct platform_suspend_ops *ops)
{
	mutex_lock(&system_transition_mutex);
	suspend_ops = ops;
	if (ops && ops->valid) {
		if (ops->valid(PM_SUSPEND_STANDBY)) {
			mem_sleep_states[PM_SUSPEND_STANDBY] = "shallow";
			pm_states[PM_SUSPEND_STANDBY] = "standby";
			if (mem_sleep_default == PM_SUSPEND_STANDBY)
				mem_sleep_current = PM_SUSPEND_STANDBY;
		}
		if (ops->valid(PM_SUSPEND_MEM)) {
			mem_sleep_states[PM_SUSPEND_MEM] = "deep";
			if (mem_sleep_default >= PM_SUSPEND_MEM)
				mem_sleep_current = PM_SUSPEND_MEM;
		}
	}
	mutex_unlock(&system_transition_mutex);
}

int suspend_valid_only_mem(suspend_state_t state)
{
	return state == PM_SUSPEND_MEM;
}

}
