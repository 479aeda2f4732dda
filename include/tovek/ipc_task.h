/* What a task holds of System V IPC: its semaphore undo list and its attached segments. */
#pragma once

#include <tovek/list.h>

struct sem_undo_list;

struct sysv_sem {
	struct sem_undo_list *undo_list;
};

struct sysv_shm {
	struct list_head shm_clist;
};

struct task_struct;

/*
 * PENDING(ipc): System V semaphores and shared memory. Until they exist
 * no task has an undo list or attached segments to share or release.
 */
static inline int copy_semundo(unsigned long, struct task_struct *) { return 0; }
static inline void exit_sem(struct task_struct *) {}
