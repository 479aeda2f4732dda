/*
 * Kernel stacks of tasks: 64 KB in the vmalloc area, 128 KB aligned so
 * that the exception entry can spot an overflow by one address bit, with
 * a guard page below. Each CPU keeps two freed stacks for the next forks,
 * saving a vmalloc/vfree pair and its TLB work for most short-lived
 * tasks.
 */
#include <tovek/cpuhotplug.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/mm.h>
#include <tovek/mmzone.h>
#include <tovek/percpu.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/sched/task.h>
#include <tovek/string.h>
#include <tovek/vmalloc.h>
#include <tovek/vmstat.h>
#include <asm/fixmap.h>
#include <asm/irqflags.h>
#include <asm/memory.h>

#define NR_CACHED_STACKS 2

static_assert(THREAD_SIZE == PAGE_SIZE, "a stack is exactly one page: its area accounts one page");

namespace {

/* Touched only with single exchanges, so a teardown of the slots needs no lock. */
DEFINE_PER_CPU(struct vm_struct *, cached_stacks[NR_CACHED_STACKS]);

/* Puts a free stack in one of this CPU's empty slots; false when both are full. */
bool try_release_thread_stack_to_cache(struct vm_struct *vm)
{
	auto *slots = this_cpu_ptr(&cached_stacks[0]);
	for (unsigned int i = 0; i < NR_CACHED_STACKS; i++) {
		if (!cmpxchg(&slots[i], static_cast<struct vm_struct *>(nullptr), vm))
			return true;
	}
	return false;
}

/* The RCU head and the area live in the dead stack itself: freeing needs no allocation. */
struct vm_stack {
	struct rcu_head rcu;
	struct vm_struct *stack_vm_area;
};

void thread_stack_free_rcu(struct rcu_head *rh)
{
	auto *vm_stack = container_of(rh, struct vm_stack, rcu);
	if (try_release_thread_stack_to_cache(vm_stack->stack_vm_area))
		return;
	vfree(vm_stack);
}

void thread_stack_delayed_free(struct task_struct *tsk)
{
	auto *vm_stack = static_cast<struct vm_stack *>(tsk->stack);
	vm_stack->stack_vm_area = tsk->stack_vm_area;
	call_rcu(&vm_stack->rcu, thread_stack_free_rcu);
}

void free_thread_stack(struct task_struct *tsk)
{
	if (!try_release_thread_stack_to_cache(tsk->stack_vm_area))
		thread_stack_delayed_free(tsk);
	tsk->stack = nullptr;
	tsk->stack_vm_area = nullptr;
}

} // namespace

extern "C" {

int free_vm_stack_cache(unsigned int cpu)
{
	auto *slots = per_cpu_ptr(&cached_stacks[0], cpu);
	for (unsigned int i = 0; i < NR_CACHED_STACKS; i++) {
		struct vm_struct *vm = xchg(&slots[i], static_cast<struct vm_struct *>(nullptr));
		if (vm)
			vfree(vm->addr);
	}
	return 0;
}

int alloc_thread_stack_node(struct task_struct *tsk, int node)
{
	auto *slots = this_cpu_ptr(&cached_stacks[0]);
	for (unsigned int i = 0; i < NR_CACHED_STACKS; i++) {
		struct vm_struct *vm = xchg(&slots[i], static_cast<struct vm_struct *>(nullptr));
		if (!vm)
			continue;
		// vmalloc hands out zeroed stacks; a reused one must look the same.
		memset(vm->addr, 0, THREAD_SIZE);
		// PENDING(memcg): charging the stack's page to the memory cgroup.
		tsk->stack_vm_area = vm;
		tsk->stack = vm->addr;
		return 0;
	}
	void *stack = __vmalloc_node_range(THREAD_SIZE, THREAD_ALIGN, VMALLOC_START, VMALLOC_END,
					   GFP_KERNEL | __GFP_ZERO, KERNEL_RW_PROT, 0, node,
					   __builtin_return_address(0));
	if (!stack)
		return -ENOMEM;
	struct vm_struct *vm = find_vm_area(stack);
	BUG_ON(!vm || vm->nr_pages != 1);
	tsk->stack_vm_area = vm;
	tsk->stack = stack;
	return 0;
}

void account_kernel_stack(struct task_struct *tsk, int account)
{
	struct vm_struct *vm = tsk->stack_vm_area;
	unsigned long flags;
	local_irq_save(flags);
	mod_node_page_state(page_pgdat(vm->pages[0]), NR_KERNEL_STACK_KB, account * static_cast<long>(THREAD_SIZE / 1024));
	local_irq_restore(flags);
}

void exit_task_stack_account(struct task_struct *tsk)
{
	account_kernel_stack(tsk, -1);
}

void put_task_stack(struct task_struct *tsk)
{
	if (!refcount_dec_and_test(&tsk->stack_refcount))
		return;
	// Another CPU may still run on the stack of a task that is not dead:
	// keep it (leaked) rather than free it under its feet.
	if (WARN_ON(READ_ONCE(tsk->__state) != TSTATE_DEAD))
		return;
	free_thread_stack(tsk);
}

void *try_get_task_stack(struct task_struct *tsk)
{
	return refcount_inc_not_zero(&tsk->stack_refcount) ? tsk->stack : nullptr;
}

}
