/*
 * Pids: the cyclic allocator with its reserved low numbers, reuse, the
 * reset after a namespace's failed first allocation, numbers per
 * namespace level, and linking tasks under each id type. The allocator is
 * driven on private namespaces so the running system's pids stay as they are.
 */
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/idr.h>
#include <tovek/ktest.h>
#include <tovek/pid.h>
#include <tovek/pid_namespace.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/workqueue.h>

namespace {

void no_proc_work(struct work_struct *) {}

/* A namespace below parent (or a level-0 one), empty and accepting pids. */
void test_ns_init(struct pid_namespace *ns, struct pid_namespace *parent, struct kmem_cache *cache)
	__no_lock_check("a private namespace nobody else sees")
{
	memset(ns, 0, sizeof(*ns));
	kref_init(&ns->kref);
	idr_init(&ns->idr);
	ns->pid_allocated = PIDNS_ADDING;
	ns->pid_cachep = cache;
	ns->level = parent ? parent->level + 1 : 0;
	ns->parent = parent;
	INIT_WORK(&ns->proc_work, no_proc_work);
}

/* Once its pids are freed: their objects, and the work freeing the last one queued. */
void test_ns_done(struct pid_namespace *ns) __no_lock_check("a private namespace nobody else sees")
{
	rcu_barrier();
	flush_work(&ns->proc_work);
	idr_destroy(&ns->idr);
}

unsigned int allocated(struct pid_namespace *ns)
{
	spin_irq_guard g(&pidmap_lock);
	return ns->pid_allocated;
}

unsigned int cursor(struct pid_namespace *ns) __no_lock_check("a private namespace nobody else sees")
{
	return ns->idr.idr_next;
}

void set_cursor(struct pid_namespace *ns, unsigned int next) __no_lock_check("a private namespace nobody else sees")
{
	ns->idr.idr_next = next;
}

int nr0(struct pid *pid)
{
	return IS_ERR(pid) ? static_cast<int>(PTR_ERR(pid)) : pid->numbers[0].nr;
}

int filler;

/* Takes every free number of ns the allocator may hand out, so that it is full. */
bool fill(struct pid_namespace *ns)
{
	for (int nr = 1; nr < pid_max; nr++) {
		spin_irq_guard g(&pidmap_lock);
		int got = idr_alloc(&ns->idr, &filler, nr, nr + 1, GFP_ATOMIC);
		if (got != nr && got != -ENOSPC)
			return false;
	}
	return true;
}

/* Gives back what fill took, and only that. */
void unfill(struct pid_namespace *ns)
{
	for (int nr = 1; nr < pid_max; nr++) {
		spin_irq_guard g(&pidmap_lock);
		if (idr_find(&ns->idr, static_cast<unsigned long>(nr)) == &filler)
			idr_remove(&ns->idr, static_cast<unsigned long>(nr));
	}
}

/* A cache for the pids of level-1 namespaces: one more number each. */
struct kmem_cache *level1_cache()
{
	return kmem_cache_create("ktest_pid_1", sizeof(struct pid) + sizeof(struct upid), alignof(struct pid),
		SLAB_HWCACHE_ALIGN, nullptr);
}

} // namespace

/* After the top number comes RESERVED_PIDS, never below it; freed numbers come round again. */
KTEST(pid, wraps_to_reserved_and_reuses)
{
	struct pid_namespace ns;
	test_ns_init(&ns, nullptr, init_pid_ns.pid_cachep);
	// As if the namespace had handed out everything but its top number.
	set_cursor(&ns, static_cast<unsigned int>(pid_max - 1));
	struct pid *top = alloc_pid(&ns);
	struct pid *a = alloc_pid(&ns);
	struct pid *b = alloc_pid(&ns);
	EXPECT_EQ(nr0(top), pid_max - 1);
	EXPECT_EQ(nr0(a), RESERVED_PIDS);
	EXPECT_EQ(nr0(b), RESERVED_PIDS + 1);
	EXPECT_EQ(allocated(&ns), PIDNS_ADDING + 3);

	// The freed number is handed out again at the next wrap; taken ones are skipped.
	if (!IS_ERR(a))
		free_pid(a);
	EXPECT_TRUE(find_pid_ns(RESERVED_PIDS, &ns) == nullptr);
	set_cursor(&ns, static_cast<unsigned int>(pid_max));
	struct pid *again = alloc_pid(&ns);
	struct pid *next = alloc_pid(&ns);
	EXPECT_EQ(nr0(again), RESERVED_PIDS);
	EXPECT_EQ(nr0(next), RESERVED_PIDS + 2);
	EXPECT_TRUE(find_pid_ns(RESERVED_PIDS, &ns) == again);
	EXPECT_EQ(find_ge_pid(RESERVED_PIDS + 1, &ns), b);
	EXPECT_EQ(find_ge_pid(RESERVED_PIDS + 3, &ns), top);

	struct pid *left[] = { top, b, again, next };
	for (struct pid *p : left)
		if (!IS_ERR(p))
			free_pid(p);
	test_ns_done(&ns);
}

/*
 * A namespace whose first allocation fails gets its cursor back to 0 so
 * that its next attempt starts at 1; one that already has pids keeps its
 * place. The failure here: the parent has no number left.
 */
KTEST(pid, failed_first_allocation_resets_cursor)
{
	struct kmem_cache *cache = level1_cache();
	ASSERT_TRUE(cache != nullptr);
	struct pid_namespace parent, child;
	test_ns_init(&parent, nullptr, init_pid_ns.pid_cachep);
	test_ns_init(&child, &parent, cache);
	ASSERT_TRUE(fill(&parent));

	struct pid *pid = alloc_pid(&child);
	EXPECT_EQ(nr0(pid), -EAGAIN);
	EXPECT_EQ(cursor(&child), 0u);
	EXPECT_EQ(allocated(&child), PIDNS_ADDING);
	EXPECT_TRUE(idr_find(&child.idr, 1) == nullptr);

	// With a pid of its own the child is no longer at its first allocation.
	unfill(&parent);
	set_cursor(&child, 2);
	struct pid *first = alloc_pid(&child);
	ASSERT_TRUE(!IS_ERR(first));
	EXPECT_EQ(first->numbers[1].nr, 2);
	ASSERT_TRUE(fill(&parent));
	EXPECT_EQ(nr0(alloc_pid(&child)), -EAGAIN);
	EXPECT_EQ(cursor(&child), 4u);
	// The number taken for the failed pid is free again.
	{
		spin_irq_guard g(&pidmap_lock);
		EXPECT_EQ(idr_alloc(&child.idr, nullptr, 3, 4, GFP_ATOMIC), 3);
		idr_remove(&child.idr, 3);
	}

	unfill(&parent);
	free_pid(first);
	test_ns_done(&child);
	test_ns_done(&parent);
	kmem_cache_destroy(cache);
}

/* A closed namespace hands out nothing and keeps no number. */
KTEST(pid, disabled_namespace_refuses)
{
	struct pid_namespace ns;
	test_ns_init(&ns, nullptr, init_pid_ns.pid_cachep);
	set_cursor(&ns, 10);
	disable_pid_allocation(&ns);
	EXPECT_EQ(nr0(alloc_pid(&ns)), -ENOMEM);
	EXPECT_EQ(allocated(&ns), 0u);
	EXPECT_TRUE(idr_find(&ns.idr, 10) == nullptr);
	EXPECT_EQ(cursor(&ns), 11u);
	test_ns_done(&ns);
}

/* The number of a pid as each namespace sees it. */
KTEST(pid, numbers_per_namespace)
{
	struct kmem_cache *cache = level1_cache();
	ASSERT_TRUE(cache != nullptr);
	struct pid_namespace top, a, b, deep;
	test_ns_init(&top, nullptr, init_pid_ns.pid_cachep);
	test_ns_init(&a, &top, cache);
	test_ns_init(&b, &top, cache);
	test_ns_init(&deep, &a, nullptr);
	// Number 1 would be a namespace's init; these tests need none.
	set_cursor(&top, 40);
	set_cursor(&a, 2);
	set_cursor(&b, 2);

	struct pid *in_a = alloc_pid(&a);
	struct pid *in_top = alloc_pid(&top);
	ASSERT_TRUE(!IS_ERR(in_a));
	ASSERT_TRUE(!IS_ERR(in_top));
	EXPECT_EQ(in_a->level, 1u);
	EXPECT_TRUE(ns_of_pid(in_a) == &a);

	const struct {
		struct pid *pid;
		struct pid_namespace *ns;
		int nr;
	} cases[] = {
		{ in_a, &a, 2 },      // its own namespace
		{ in_a, &top, 40 },   // the parent's number
		{ in_a, &b, 0 },      // a sibling of the same depth
		{ in_a, &deep, 0 },   // deeper than the pid
		{ in_top, &top, 41 },
		{ in_top, &a, 0 },    // made above the child
		{ nullptr, &top, 0 },
	};
	for (const auto &c : cases)
		EXPECT_EQ(pid_nr_ns(c.pid, c.ns), c.nr);
	EXPECT_TRUE(find_pid_ns(2, &a) == in_a);
	EXPECT_TRUE(find_pid_ns(2, &b) == nullptr);
	EXPECT_TRUE(find_pid_ns(40, &top) == in_a);

	free_pid(in_a);
	free_pid(in_top);
	EXPECT_TRUE(find_pid_ns(40, &top) == nullptr);
	test_ns_done(&a);
	test_ns_done(&b);
	test_ns_done(&top);
	kmem_cache_destroy(cache);
}

/* Links per type, the task's mirrors of the group ids, and the free when the last link goes. */
KTEST(pid, attach_change_detach)
{
	struct pid_namespace ns;
	test_ns_init(&ns, nullptr, init_pid_ns.pid_cachep);
	set_cursor(&ns, 500);
	auto *task = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	auto *sig = static_cast<struct signal_struct *>(kzalloc(sizeof(struct signal_struct), GFP_KERNEL));
	struct pid *own = alloc_pid(&ns);
	struct pid *group = alloc_pid(&ns);
	if (!task || !sig || IS_ERR(own) || IS_ERR(group)) {
		ktest_skip(t, "no memory");
		kfree(task);
		kfree(sig);
		return;
	}
	task->signal = sig;

	task->thread_pid = own;
	sig->pids[PIDTYPE_PGID] = own;
	sig->pids[PIDTYPE_SID] = own;
	attach_pid(task, PIDTYPE_PID);
	attach_pid(task, PIDTYPE_PGID);
	attach_pid(task, PIDTYPE_SID);
	EXPECT_TRUE(pid_task(own, PIDTYPE_PID) == task);
	EXPECT_TRUE(pid_task(own, PIDTYPE_SID) == task);
	EXPECT_TRUE(task->qv_pgid == own);
	EXPECT_TRUE(task->qv_sid == own);
	EXPECT_TRUE(find_task_by_pid_ns(500, &ns) == task);

	change_pid(task, PIDTYPE_PGID, group);
	EXPECT_TRUE(sig->pids[PIDTYPE_PGID] == group);
	EXPECT_TRUE(pid_task(group, PIDTYPE_PGID) == task);
	EXPECT_TRUE(pid_task(own, PIDTYPE_PGID) == nullptr);
	EXPECT_TRUE(task->qv_pgid == group);
	EXPECT_EQ(__task_pid_nr_ns(task, PIDTYPE_PGID, &ns), 501);

	// group has no other task: its number goes with the last link.
	detach_pid(task, PIDTYPE_PGID);
	EXPECT_TRUE(task->qv_pgid == nullptr);
	EXPECT_TRUE(find_pid_ns(501, &ns) == nullptr);
	detach_pid(task, PIDTYPE_SID);
	EXPECT_TRUE(task->qv_sid == nullptr);
	EXPECT_TRUE(find_pid_ns(500, &ns) == own);

	// A counted holder keeps the object after the number is gone.
	struct pid *held = get_task_pid(task, PIDTYPE_PID);
	detach_pid(task, PIDTYPE_PID);
	EXPECT_TRUE(task->thread_pid == nullptr);
	EXPECT_TRUE(find_pid_ns(500, &ns) == nullptr);
	EXPECT_EQ(__task_pid_nr_ns(task, PIDTYPE_PID, &ns), 0);
	rcu_barrier();
	EXPECT_TRUE(pid_task(held, PIDTYPE_PID) == nullptr);
	EXPECT_EQ(pid_nr_ns(held, &ns), 500);
	put_pid(held);

	kfree(task);
	kfree(sig);
	test_ns_done(&ns);
}

/* The running system: the current task is found by its number in the initial namespace. */
KTEST(pid, lookups_of_current)
{
	EXPECT_TRUE(task_active_pid_ns(current) == &init_pid_ns);
	EXPECT_TRUE(racy_read(init_pid_ns.pid_allocated) & PIDNS_ADDING);
	EXPECT_EQ(task_pid_vnr(current), current->pid);
	EXPECT_EQ(task_tgid_vnr(current), current->tgid);
	EXPECT_TRUE(find_task_by_vpid(current->pid) == current);
	struct pid *pid = find_get_pid(current->pid);
	EXPECT_TRUE(pid == task_pid(current));
	struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
	EXPECT_TRUE(task == current);
	if (task)
		put_task_struct(task);
	put_pid(pid);
	EXPECT_TRUE(find_vpid(0) == nullptr);
}
