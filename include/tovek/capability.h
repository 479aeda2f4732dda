/*
 * Capabilities: the privileges a task holds.
 * PENDING(task): credentials. Until tasks carry credentials, kernel tasks (no
 * user address space) hold every capability and a task with a user
 * address space holds none, so nothing user mode does is let through
 * unchecked.
 */
#pragma once

#include <tovek/types.h>

/* A capability set: bit n of the set is capability n, low word first. */
typedef struct kernel_cap_struct {
	u32 cap[2];
} kernel_cap_t;

#define CAP_SYS_ADMIN 21
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_SYSLOG 34

struct task_struct;

extern "C" {
bool capable(int cap);
/* Whether t holds cap, without an audit record. */
bool has_capability_noaudit(struct task_struct *t, int cap);
}
