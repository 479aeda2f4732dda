/*
 * What task creation and release tell the audit subsystem.
 * PENDING(audit): audit. Until it exists no task has an audit context.
 */
#pragma once

struct task_struct;

static inline int audit_alloc(struct task_struct *) { return 0; }
static inline void audit_free(struct task_struct *) {}
