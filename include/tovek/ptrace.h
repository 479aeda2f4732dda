/*
 * Process tracing: the access policy for inspecting another task, and
 * what task creation needs of tracing.
 * PENDING(ptrace): ptrace. Until it exists no task is traced, so a child
 * starts untraced with its real parent as its parent, and no task is
 * single-stepped.
 */
#pragma once

#include <tovek/list.h>
#include <tovek/sched.h>

struct user_namespace;

/* Access modes: what the caller wants, and which of its ids count. */
#define PTRACE_MODE_READ 0x01
#define PTRACE_MODE_ATTACH 0x02
#define PTRACE_MODE_NOAUDIT 0x04 /* capability checks without an audit record */
#define PTRACE_MODE_FSCREDS 0x08 /* compare the caller's file-system ids */
#define PTRACE_MODE_REALCREDS 0x10 /* compare the caller's real ids */

#define PTRACE_MODE_READ_FSCREDS (PTRACE_MODE_READ | PTRACE_MODE_FSCREDS)
#define PTRACE_MODE_READ_REALCREDS (PTRACE_MODE_READ | PTRACE_MODE_REALCREDS)
#define PTRACE_MODE_ATTACH_FSCREDS (PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS)
#define PTRACE_MODE_ATTACH_REALCREDS (PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS)

extern "C" {
/* Whether the current task may access task in mode: 0 or -EPERM. */
int __ptrace_may_access(struct task_struct *task, unsigned int mode) __must_hold(task->alloc_lock);
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
/* Whether tsk's tracer held CAP_SYS_PTRACE in ns when it attached; true when untraced. */
bool ptracer_capable(struct task_struct *tsk, struct user_namespace *ns);
}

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
