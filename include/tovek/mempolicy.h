/*
 * NUMA memory policies of tasks.
 * PENDING(numa): memory policies. Until they exist no task has one.
 */
#pragma once

#include <tovek/err.h>
#include <tovek/errno.h>

struct mempolicy;
struct task_struct;

static inline void mpol_put(struct mempolicy *) {}
/* A copy of a policy for a new task; none exists to copy. */
static inline struct mempolicy *mpol_dup(struct mempolicy *) { return static_cast<struct mempolicy *>(ERR_PTR(-ENOMEM)); }
