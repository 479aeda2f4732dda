/* How an interrupted system call is restarted: the function and its saved arguments. */
#pragma once

#include <tovek/types.h>

struct restart_block {
	long (*fn)(struct restart_block *);
	union {
		struct {
			u32 *uaddr;
			u32 val;
			u32 flags;
			u32 bitset;
			u64 time;
			u32 *uaddr2;
		} futex;
		struct {
			int clockid;
			int type;
			void *rmtp;
			u64 expires;
		} nanosleep;
		struct {
			void *ufds;
			int nfds;
			int has_timeout;
			unsigned long tv_sec;
			unsigned long tv_nsec;
		} poll;
	};
};
static_assert(sizeof(struct restart_block) == 48);
