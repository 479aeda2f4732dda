/*
 * A task's I/O context: its I/O priority and what the block layer keeps per task.
 * PENDING(block): I/O contexts. Until the block layer has them no task
 * holds one, so there is nothing to share, copy or drop.
 */
#pragma once

struct task_struct;

static inline int copy_io(unsigned long, struct task_struct *) { return 0; }
static inline void exit_io_context(struct task_struct *) {}
