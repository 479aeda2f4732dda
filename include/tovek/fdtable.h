/*
 * A task's descriptor table, as task creation and exit use it.
 * PENDING(vfs): descriptor tables. Until the VFS exists no task has a
 * table, so a child gets none and there is nothing to copy, share or
 * drop; a descriptor cannot be handed out.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/errno.h>

struct file;
struct file_operations;
struct task_struct;

struct files_struct {
	atomic_t count;
};

extern "C" {
/* The most descriptors a table may hold; the open-files limit may not exceed it. */
extern unsigned int sysctl_nr_open;
}

/* A copy of the table; NULL and *errorp on failure. */
static inline struct files_struct *dup_fd(struct files_struct *, unsigned int, int *errorp)
{
	*errorp = -ENOMEM;
	return nullptr;
}

static inline void exit_files(struct task_struct *) {}
static inline void put_files_struct(struct files_struct *) {}

/* A free descriptor number, or a negative error: there is no table to take one from. */
static inline int get_unused_fd_flags(unsigned int) { return -EMFILE; }
static inline void put_unused_fd(unsigned int) {}
static inline void fd_install(unsigned int, struct file *) {}
static inline void fput(struct file *) {}
