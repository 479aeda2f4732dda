/* The I/O a task did: bytes and calls through read and write, and bytes to and from storage. */
#pragma once

#include <tovek/types.h>

struct task_io_accounting {
	u64 rchar;
	u64 wchar;
	u64 syscr;
	u64 syscw;
	u64 read_bytes;
	u64 write_bytes;
	u64 cancelled_write_bytes;
};
static_assert(sizeof(struct task_io_accounting) == 56);
