/* The kinds of id a task is known by, each with its own list in a pid. */
#pragma once

enum pid_type {
	PIDTYPE_PID = 0,
	PIDTYPE_PGID = 1,
	PIDTYPE_SID = 2,
	PIDTYPE_TGID = 3,
	PIDTYPE_MAX = 4,
};
