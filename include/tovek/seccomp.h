/*
 * System-call filtering, as task creation and release use it.
 * PENDING(task): seccomp. Until it exists no task has a filter; a child
 * takes its creator's mode, which is 0.
 */
#pragma once

#include <tovek/bug.h>
#include <tovek/sched.h>

/* The creator's filter state and no-new-privileges bit go to the child; current's siglock is held. */
static inline void copy_seccomp(struct task_struct *p)
{
	WARN_ON_ONCE(current->seccomp.filter);
	p->seccomp = current->seccomp;
	if (test_bit(0, &current->atomic_flags))
		set_bit(0, &p->atomic_flags);
	else
		clear_bit(0, &p->atomic_flags);
	if (p->seccomp.mode)
		set_tsk_thread_flag(p, TF_SECCOMP);
}

static inline void put_seccomp_filter(struct task_struct *tsk)
{
	WARN_ON_ONCE(tsk->seccomp.filter);
}
