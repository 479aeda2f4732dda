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
