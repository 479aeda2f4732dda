/*
 * Resource limits and usage of processes: reading and changing a
 * process's limits, and what its threads and waited-for children
 * consumed, for the system calls, wait and the rest of the kernel.
 */
#pragma once

#include <tovek/types.h>
#include <uapi/tovek/resource.h>
#include <uapi/tovek/times.h>

struct task_struct;

/* getrusage's selector for the process and its children together, as wait reports a child. */
#define RUSAGE_BOTH (-2)

extern "C" {
/*
 * Reads (old) and/or replaces (new) the task's limit of resource; either
 * may be NULL. 0, -EINVAL, -EPERM, -ESRCH or the security module's error.
 */
int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim,
	       struct rlimit *old_rlim);
/* Fills r with the consumption who (RUSAGE_*) selects of p's process; p is current unless who is RUSAGE_BOTH. */
void getrusage(struct task_struct *p, int who, struct rusage *r);

long sys_getrlimit(unsigned int resource, struct rlimit *rlim);
long sys_setrlimit(unsigned int resource, struct rlimit *rlim);
long sys_prlimit64(pid_t pid, unsigned int resource, const struct rlimit *new_rlim, struct rlimit *old_rlim);
long sys_getrusage(int who, struct rusage *ru);
long sys_times(struct tms *tbuf);
}
