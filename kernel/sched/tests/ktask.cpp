#include "ktask.h"

#include <tovek/gfp.h>
#include <tovek/sched_clock.h>
#include <tovek/slab.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <asm/memory.h>
#include <asm/processor.h>

namespace {

struct ktask {
	struct task_struct task;
	void (*fn)(void *);
	void *arg;
};

/* Stacks are THREAD_ALIGN-aligned: an order-1 block of 64 KB pages is. */
constexpr unsigned int stack_order = 1;
static_assert((PAGE_SIZE << stack_order) == THREAD_ALIGN);

void ktask_entry(void *data)
{
	auto *k = static_cast<struct ktask *>(data);
	k->fn(k->arg);
	do_task_dead();
}

int next_pid = 2000;

bool wait_until(bool (*done)(struct task_struct *), struct task_struct *p, unsigned int timeout_ms)
{
	u64 end = local_clock() + static_cast<u64>(timeout_ms) * 1000000;
	while (!done(p)) {
		if (local_clock() > end)
			return false;
		schedule();
	}
	return true;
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
	auto *k = static_cast<struct ktask *>(kzalloc(sizeof(struct ktask), GFP_KERNEL));
	if (!k)
		return nullptr;
	unsigned long stack = __get_free_pages(GFP_KERNEL, stack_order);
	if (!stack) {
		kfree(k);
		return nullptr;
	}
	struct task_struct *p = &k->task;
	k->fn = fn;
	k->arg = arg;
	p->thread_info.addr_limit = KERNEL_DS;
	p->stack = reinterpret_cast<void *>(stack);
	p->flags = PF_KTHREAD;
	p->static_prio = NICE_TO_PRIO(nice);
	p->policy = SCHED_NORMAL;
	p->pid = next_pid++;
	strscpy(p->comm, name, sizeof(p->comm));
	set_task_stack_end_magic(p);
	sched_fork(0, p);
	copy_thread(0, reinterpret_cast<unsigned long>(ktask_entry), reinterpret_cast<unsigned long>(k), p);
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
	if (!p)
		return;
	free_pages(task_stack_page(p), stack_order);
	kfree(container_of(p, struct ktask, task));
}
