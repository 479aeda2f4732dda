/*
 * System sleep: the states and the platform's operations for entering
 * them.
 */
#pragma once

#include <tovek/mutex.h>

typedef int suspend_state_t;

#define PM_SUSPEND_ON 0
#define PM_SUSPEND_TO_IDLE 1
#define PM_SUSPEND_STANDBY 2
#define PM_SUSPEND_MEM 3
#define PM_SUSPEND_MAX 4

/* Every slot may be null; a null begin, prepare or prepare_late counts as success. */
struct platform_suspend_ops {
	int (*valid)(suspend_state_t state);
	int (*begin)(suspend_state_t state);
	int (*prepare)(void);
	int (*prepare_late)(void);
	int (*enter)(suspend_state_t state);
	void (*wake)(void);
	void (*finish)(void);
	bool (*suspend_again)(void);
	void (*end)(void);
	void (*recover)(void);
};

extern "C" {
/* Serialises every system transition: suspend, hibernation, reboot. */
extern struct mutex system_transition_mutex;

/* The platform's operations in use, or null. */
extern const struct platform_suspend_ops *suspend_ops;
/* Labels of the states "mem" may stand for ("s2idle", "shallow", "deep"); null when not offered. */
extern const char *mem_sleep_states[PM_SUSPEND_MAX];
extern const char *pm_states[PM_SUSPEND_MAX];
extern suspend_state_t mem_sleep_current;
extern suspend_state_t mem_sleep_default;

void suspend_set_ops(const struct platform_suspend_ops *ops);
/* A valid hook for platforms that offer suspend-to-RAM only. */
int suspend_valid_only_mem(suspend_state_t state);
}
