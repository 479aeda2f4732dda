/*
 * unshare: the caller stops sharing some of its context with the tasks
 * it was created with, each part copied privately.
 */
#include <tovek/cred.h>
#include <tovek/errno.h>
#include <tovek/fdtable.h>
#include <tovek/fs_struct.h>
#include <tovek/ipc_task.h>
#include <tovek/nsproxy.h>
#include <tovek/perf_event.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/sched/thread_group.h>
#include <tovek/syscalls.h>
#include <uapi/tovek/sched.h>

/* Every flag unshare knows. */
#define UNSHARE_FLAGS                                                                                  \
	(CLONE_NEWTIME | CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_NEWNS | \
	 CLONE_SYSVSEM | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |    \
	 CLONE_NEWNET)
static_assert(UNSHARE_FLAGS == 0x7E070F80);

/* The namespace flags: none of those namespaces can be made yet. */
#define UNSHARE_NAMESPACES                                                                                   \
	(CLONE_NEWTIME | CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | \
	 CLONE_NEWNET)

namespace {

unsigned long implied_flags(unsigned long flags)
{
	// Each step may feed the next: the order matters.
	if (flags & CLONE_NEWUSER)
		flags |= CLONE_THREAD | CLONE_FS;
	if (flags & CLONE_VM)
		flags |= CLONE_SIGHAND;
	if (flags & CLONE_SIGHAND)
		flags |= CLONE_THREAD;
	if (flags & CLONE_NEWNS)
		flags |= CLONE_FS;
	return flags;
}

int check_unshare_flags(unsigned long flags)
{
	if (flags & ~static_cast<unsigned long>(UNSHARE_FLAGS))
		return -EINVAL;
	// What other threads share cannot be taken from them.
	if (flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) {
		if (!thread_group_empty(current))
			return -EINVAL;
	}
	if (flags & (CLONE_SIGHAND | CLONE_VM)) {
		if (refcount_read(&current->sighand->count) > 1)
			return -EINVAL;
	}
	if (flags & CLONE_VM) {
		if (!current_is_single_threaded())
			return -EINVAL;
	}
	return 0;
}

/* A private file-system context when the caller's is shared; NULL when none is needed. */
int unshare_fs(unsigned long flags, struct fs_struct **new_fsp)
{
	// Only the task itself replaces its own context: no lock to read it.
	struct fs_struct *fs = racy_read(current->fs);
	if (!(flags & CLONE_FS) || !fs)
		return 0;
	// Only the caller changes its own context's pointer.
	if (racy_read(fs->users) == 1)
		return 0;
	*new_fsp = copy_fs_struct(fs);
	return *new_fsp ? 0 : -ENOMEM;
}

long unshare(unsigned long flags)
{
	return ksys_unshare(flags);
}

} // namespace

extern "C" {

int unshare_fd(unsigned long flags, unsigned int max_fds, struct files_struct **new_fdp)
{
	// Only the task itself replaces its own table: no lock to read it.
	struct files_struct *fd = racy_read(current->files);
	*new_fdp = nullptr;
	if ((flags & CLONE_FILES) && fd && atomic_read(&fd->count) > 1) {
		int error = 0;
		*new_fdp = dup_fd(fd, max_fds, &error);
		if (!*new_fdp)
			return error;
	}
	return 0;
}

int unshare_files(struct files_struct **displaced)
{
	struct task_struct *task = current;
	struct files_struct *copy = nullptr;
	int error = unshare_fd(CLONE_FILES, ~0U, &copy);
	if (error || !copy) {
		*displaced = nullptr;
		return error;
	}
	task_lock(task);
	*displaced = task->files;
	task->files = copy;
	task_unlock(task);
	return 0;
}

int ksys_unshare(unsigned long unshare_flags)
{
	unshare_flags = implied_flags(unshare_flags);
	int err = check_unshare_flags(unshare_flags);
	if (err)
		return err;
	// PENDING(task): new namespaces (user, mount, UTS, IPC, pid, network,
	// cgroup, time). None can be made yet, so asking for one is refused
	// before anything changes.
	if (unshare_flags & UNSHARE_NAMESPACES)
		return -EINVAL;

	struct fs_struct *new_fs = nullptr;
	err = unshare_fs(unshare_flags, &new_fs);
	if (err)
		return err;
	struct files_struct *new_fd = nullptr;
	err = unshare_fd(unshare_flags, ~0U, &new_fd);
	if (err) {
		if (new_fs)
			free_fs_struct(new_fs);
		return err;
	}

	if (new_fs || new_fd || (unshare_flags & CLONE_SYSVSEM)) {
		if (unshare_flags & CLONE_SYSVSEM)
			exit_sem(current);
		task_lock(current);
		if (new_fs) {
			struct fs_struct *fs = current->fs;
			spin_lock(&fs->lock);
			current->fs = new_fs;
			// The old context goes below, once nobody else holds it.
			new_fs = --fs->users ? nullptr : fs;
			spin_unlock(&fs->lock);
		}
		if (new_fd) {
			struct files_struct *displaced = current->files;
			current->files = new_fd;
			new_fd = displaced;
		}
		task_unlock(current);
	}
	perf_event_namespaces(current);

	if (new_fd)
		put_files_struct(new_fd);
	if (new_fs)
		free_fs_struct(new_fs);
	return 0;
}

} // extern "C"

SYSCALL_WRAPPER(unshare, unshare)
