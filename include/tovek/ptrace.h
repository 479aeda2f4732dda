/*
 * What task creation needs of process tracing.
 * PENDING(ptrace): ptrace. Until it exists no task is traced, so a child
 * starts untraced with its real parent as its parent, and no task is
 * single-stepped.
 */
#pragma once

#include <tovek/list.h>
#include <tovek/sched.h>

static inline void ptrace_init_task(struct task_struct *child, bool ptrace)
{
	INIT_LIST_HEAD(&child->ptrace_entry);
	INIT_LIST_HEAD(&child->ptraced);
	child->jobctl = 0;
	child->ptrace = 0;
	child->parent = child->real_parent;
	WARN_ON_ONCE(ptrace);
	child->ptracer_cred = nullptr;
}

static inline void user_disable_single_step(struct task_struct *) {}
