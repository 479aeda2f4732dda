/*
 * The file-mode creation mask of the caller's file-system context.
 */
#include <tovek/atomic.h>
#include <tovek/fs_struct.h>
#include <tovek/sched.h>
#include <tovek/spinlock.h>
#include <tovek/syscalls.h>

/* The mask every context starts with. */
#define INIT_UMASK 0022

extern "C" {

long sys_umask(int mask)
{
	struct fs_struct *fs;
	{
		spin_guard g(&current->alloc_lock);
		fs = current->fs;
	}
	// PENDING(vfs): file-system contexts. A task without one creates no
	// files, so there is no mask to change; it is told the mask a context
	// would start with.
	if (!fs)
		return INIT_UMASK;
	return xchg(&fs->umask, mask & 0777);
}

}

SYSCALL_WRAPPER(umask, sys_umask)
