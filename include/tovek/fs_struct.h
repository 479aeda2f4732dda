/*
 * A task's file-system context: root, working directory and umask.
 * PENDING(vfs): file-system contexts. Until the VFS exists no task has
 * one, so a child gets none and there is nothing to copy, share or drop.
 */
#pragma once

#include <tovek/spinlock_types.h>

struct task_struct;

struct fs_struct {
	int users;
	spinlock_t lock;
	int in_exec;
	/* The file-mode creation mask; exchanged atomically. */
	int umask;
};

/* A copy of the context, or NULL. */
static inline struct fs_struct *copy_fs_struct(struct fs_struct *) { return nullptr; }
static inline void exit_fs(struct task_struct *) {}
static inline void free_fs_struct(struct fs_struct *) {}

/* Sets the caller's mask to mask & 0777; the previous mask. */
extern "C" long sys_umask(int mask);
