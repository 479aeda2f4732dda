/*
 * Waiting for children: the request do_wait carries through its scan,
 * what waitid reports, and the in-kernel entry points of wait4 and waitid.
 */
#pragma once

#include <tovek/pid_types.h>
#include <tovek/types.h>
#include <tovek/uidgid.h>
#include <tovek/wait.h>
#include <uapi/tovek/resource.h>
#include <uapi/tovek/wait.h>

/* A process id as user space passes it. */
typedef int pid_t;

struct pid;
struct task_struct;

/* What waitid reports of the child. */
struct waitid_info {
	pid_t pid;
	uid_t uid;
	int status;
	int cause;
};

struct wait_opts {
	enum pid_type wo_type; // PIDTYPE_PID, PIDTYPE_PGID, or PIDTYPE_MAX for any child
	int wo_flags;
	struct pid *wo_pid;
	struct waitid_info *wo_info;
	int wo_stat;
	struct rusage *wo_rusage;
	wait_queue_entry_t child_wait;
	int notask_error;
};

extern "C" {
long kernel_wait4(pid_t upid, int *stat_addr, int options, struct rusage *ru);
long kernel_waitid(int which, pid_t upid, struct waitid_info *infop, int options, struct rusage *ru);
/* Waits for child pid to exit; stores a non-zero status. The pid, or an error. */
pid_t kernel_wait(pid_t pid, int *stat);
long do_wait(struct wait_opts *wo);
}
