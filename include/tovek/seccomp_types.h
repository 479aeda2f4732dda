/* A task's system-call filter state: its mode and the newest filter of its chain. */
#pragma once

#include <tovek/atomic.h>

struct seccomp_filter;

struct seccomp {
	int mode;
	atomic_t filter_count;
	struct seccomp_filter *filter;
};
static_assert(sizeof(struct seccomp) == 16);
