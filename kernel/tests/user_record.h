/* Whether a user record exists, seen from a test without keeping it alive. */
#pragma once

#include <tovek/ktest_wait.h>
#include <tovek/rcupdate.h>
#include <tovek/sched/user.h>

inline bool user_record_exists(kuid_t uid)
{
	struct user_struct *up = find_user(uid);
	free_uid(up);
	return up != nullptr;
}

/*
 * Waits until the record of uid is gone: an ended task's set is freed
 * after a grace period that follows the task's own.
 */
inline bool user_record_goes_away(kuid_t uid)
{
	return ktest_wait_until([uid] {
		rcu_barrier();
		return !user_record_exists(uid);
	}, 2000);
}
