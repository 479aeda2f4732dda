/*
 * The process-events connector: fork, exec and exit reported to listeners.
 * PENDING(net): the connector's netlink family. Until it exists nobody can listen.
 */
#pragma once

struct task_struct;

static inline void proc_fork_connector(struct task_struct *) {}

/* The id events: which set of ids a credential change touched. */
#define PROC_EVENT_UID 0x00000004
#define PROC_EVENT_GID 0x00000040

static inline void proc_id_connector(struct task_struct *, int) {}

/* The new-session event. */
static inline void proc_sid_connector(struct task_struct *) {}
