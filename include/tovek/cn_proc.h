/*
 * The process-events connector: fork, exec and exit reported to listeners.
 * PENDING(net): the connector's netlink family. Until it exists nobody can listen.
 */
#pragma once

struct task_struct;

static inline void proc_fork_connector(struct task_struct *) {}
