/*
 * Process groups and sessions, and the calls that read a task's ids.
 */
#pragma once

#include <tovek/types.h>

extern "C" {
long sys_setpgid(pid_t pid, pid_t pgid);
long sys_getpgid(pid_t pid);
long sys_getsid(pid_t pid);
/* Makes the caller's process a session leader and its own group: the new session id, or -EPERM. */
int ksys_setsid(void);
long sys_setsid(void);
long sys_getpid(void);
long sys_gettid(void);
long sys_getppid(void);
}
