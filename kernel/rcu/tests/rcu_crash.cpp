/*
 * Crash scenarios of RCU: a grace-period thread that could not be
 * started stops the boot instead of leaving every waiter waiting.
 */
#include <tovek/err.h>
#include <tovek/string.h>
#include <uapi/tovek/errno.h>
#include "../tree.h"

extern "C" void ktest_crash_rcu(const char *name)
{
	if (!strcmp(name, "rcu-gp-kthread-fails"))
		rcu_publish_gp_kthread(static_cast<struct task_struct *>(ERR_PTR(-ENOMEM)));
}
