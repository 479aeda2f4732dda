/*
 * Processes for the exit and wait tests. A case runs its body in a
 * parent process of its own (a kernel thread forked with SIGCHLD whose
 * SIGCHLD takes the default action, so its children stay zombies until it
 * waits), which keeps zombies and orphans away from the runner. Children
 * are forked as processes (SIGCHLD) or threads (CLONE_THREAD) that run a
 * function and end with its return value as exit status.
 */
#pragma once

#include <tovek/err.h>
#include <tovek/ktest.h>
#include <tovek/ktest_wait.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/signal.h>
#include <tovek/slab.h>
#include <uapi/tovek/sched.h>

namespace proc_test {

struct start {
	long (*fn)(void *);
	void *arg;
};

inline int entry(void *data)
{
	auto *s = static_cast<struct start *>(data);
	long (*fn)(void *) = s->fn;
	void *arg = s->arg;
	kfree(s);
	do_exit(fn(arg));
}

/* A new task running fn(arg), ended with do_exit(its result); referenced. NULL on failure. */
inline struct task_struct *fork(long (*fn)(void *), void *arg, unsigned long flags)
{
	auto *s = static_cast<struct start *>(kmalloc(sizeof(struct start), GFP_KERNEL));
	if (!s)
		return nullptr;
	*s = { fn, arg };
	struct task_struct *p = create_kernel_thread(entry, s, flags);
	if (IS_ERR(p)) {
		kfree(s);
		return nullptr;
	}
	get_task_struct(p);
	wake_up_new_task(p);
	return p;
}

inline struct task_struct *fork_process(long (*fn)(void *), void *arg)
{
	return fork(fn, arg, SIGCHLD);
}

inline struct task_struct *fork_thread(long (*fn)(void *), void *arg)
{
	return fork(fn, arg, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM);
}

/* Off its CPU for good: nothing of it runs any more. */
inline bool gone(struct task_struct *p)
{
	return READ_ONCE(p->__state) == TSTATE_DEAD && !smp_load_acquire(&p->on_cpu);
}

inline bool wait_gone(struct task_struct *p, unsigned int ms = 10000)
{
	return ktest_wait_until([p] { return gone(p); }, ms);
}

/* Sleeps until flag is set or the task is killed. */
inline void wait_for(const int *flag)
{
	ktest_wait_until([flag] { return READ_ONCE(*flag) || fatal_signal_pending(current); }, 20000);
}

struct body {
	void (*fn)(struct ktest *t, void *arg);
	struct ktest *t;
	void *arg;
};

inline long parent_main(void *data)
{
	auto *b = static_cast<struct body *>(data);
	kernel_sigaction(SIGCHLD, SIG_DFL);
	b->fn(b->t, b->arg);
	return 0;
}

/* Runs fn in a parent process of its own and waits for that process to end. */
inline bool run_in_parent(struct ktest *t, void (*fn)(struct ktest *t, void *arg), void *arg = nullptr,
			  unsigned int ms = 20000)
{
	auto *b = static_cast<struct body *>(kmalloc(sizeof(struct body), GFP_KERNEL));
	if (!b)
		return false;
	*b = { fn, t, arg };
	struct task_struct *p = fork_process(parent_main, b);
	if (!p) {
		kfree(b);
		return false;
	}
	// The body uses b until the parent ends: on a time-out, neither goes.
	if (!wait_gone(p, ms))
		return false;
	kfree(b);
	put_task_struct(p);
	return true;
}

} // namespace proc_test
