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

#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SYS_PTRACE 19
#define CAP_SYS_ADMIN 21
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_SYSLOG 34

struct task_struct;
struct user_namespace;

extern "C" {
bool capable(int cap);
/* Whether the current task holds cap with respect to ns. */
bool ns_capable(struct user_namespace *ns, int cap);
/* Whether t holds cap, without an audit record. */
bool has_capability_noaudit(struct task_struct *t, int cap);
}
