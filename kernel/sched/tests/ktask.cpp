/* Scheduler-test tasks: forked without kthreadd, waited for by sleeping; the runner's idle policy. */
#include "ktask.h"
#include "../sched.h"

#include <tovek/err.h>
#include <tovek/ktest_wait.h>
#include <tovek/gfp.h>
#include <tovek/sched/task.h>
#include <tovek/signal.h>
#include <tovek/sched_clock.h>
#include <tovek/slab.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/timer.h>
#include <asm/memory.h>
#include <asm/processor.h>

namespace {

struct ktask_start {
	void (*fn)(void *);
	void *arg;
};

int ktask_entry(void *data)
{
	auto *start = static_cast<struct ktask_start *>(data);
	void (*fn)(void *) = start->fn;
	void *arg = start->arg;
	kfree(start);
	fn(arg);
	// A kernel thread's function that returns goes to user mode: end here.
	do_exit(0);
}

bool wait_until(bool (*done)(struct task_struct *), struct task_struct *p, unsigned int timeout_ms)
{
	// Sleep: a runner that only yielded would take CPU time from the
	// tasks it measures.
	return ktest_wait_until([=] { return done(p); }, timeout_ms);
}

bool is_dead(struct task_struct *p)
{
	return READ_ONCE(p->__state) == TSTATE_DEAD && !smp_load_acquire(&p->on_cpu);
}

bool is_asleep(struct task_struct *p)
{
	return READ_ONCE(p->__state) != TSTATE_RUNNING && !READ_ONCE(p->on_rq) &&
	       !smp_load_acquire(&p->on_cpu);
}

} // namespace

struct task_struct *ktask_create(void (*fn)(void *), void *arg, const char *name, int nice)
{
	auto *start = static_cast<struct ktask_start *>(kmalloc(sizeof(struct ktask_start), GFP_KERNEL));
	if (!start)
		return nullptr;
	start->fn = fn;
	start->arg = arg;
	struct task_struct *p = create_kernel_thread(ktask_entry, start, SIGCHLD);
	if (IS_ERR(p)) {
		kfree(start);
		return nullptr;
	}
	// The test frees the task: it holds a reference past the task's end.
	get_task_struct(p);
	strscpy(p->comm, name, sizeof(p->comm));
	// The weight goes with the policy, which the task may have taken from an idle-policy runner.
	p->policy = SCHED_NORMAL;
	set_load_weight(p, false);
	set_user_nice(p, nice);
	return p;
}

void ktask_start(struct task_struct *p)
{
	wake_up_new_task(p);
}

bool ktask_wait_dead(struct task_struct *p, unsigned int timeout_ms)
{
	return wait_until(is_dead, p, timeout_ms);
}

bool ktask_wait_asleep(struct task_struct *p, unsigned int timeout_ms)
{
	return wait_until(is_asleep, p, timeout_ms);
}

void ktask_free(struct task_struct *p)
{
	if (p)
		put_task_struct(p);
}

/* Changes the running task's policy the way a policy change must: off and back onto its queue. */
static void set_current_policy(unsigned int policy)
{
	struct task_struct *p = current;
	struct rq_flags rf;
	struct rq *rq = this_rq();
	rq_lock_irqsave(rq, &rf);
	update_rq_clock(rq);
	deactivate_task(rq, p, DEQ_SAVE | DEQ_NOCLOCK);
	p->sched_class->put_prev_task(rq, p);
	p->policy = policy;
	set_load_weight(p, false);
	activate_task(rq, p, ENQ_RESTORE | ENQ_NOCLOCK);
	p->sched_class->set_next_task(rq, p, false);
	rq_unlock_irqrestore(rq, &rf);
}

ktask_runner_yields::ktask_runner_yields() : old_policy(current->policy)
{
	set_current_policy(SCHED_IDLE);
}

ktask_runner_yields::~ktask_runner_yields()
{
	set_current_policy(old_policy);
}
