/*
 * membarrier's state in an address space: which expedited commands it
 * registered for. The plain bit says registration began, READY that the
 * command may be used.
 */
#pragma once

#include <uapi/tovek/membarrier.h>

struct mm_struct;

enum {
	MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY = (1 << 0),
	MEMBARRIER_STATE_PRIVATE_EXPEDITED = (1 << 1),
	MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY = (1 << 2),
	MEMBARRIER_STATE_GLOBAL_EXPEDITED = (1 << 3),
	MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE_READY = (1 << 4),
	MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE = (1 << 5),
};

/* Selects the core-serialising variants of the private commands. */
enum {
	MEMBARRIER_FLAG_SYNC_CORE = (1U << 0),
};

extern "C" {
/* The system call's body. */
long sys_membarrier(int cmd, unsigned int flags);
/* Exec installed mm: its registrations start over. */
void membarrier_exec_mmap(struct mm_struct *mm);
}
