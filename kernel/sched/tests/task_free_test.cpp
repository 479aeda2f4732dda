/*
 * Freeing tasks: a reader that found a task under RCU alone, as an
 * rcuwait's waker finds its waiter, keeps reading a whole record while
 * the task ends and is switched away from on another CPU.
 *
 * Booted with init_on_free=1, a freed record is zeroed at once, so a
 * free inside a reader's section shows as a changed pid on the next
 * read; without it only a record already reused shows.
 */
#include <tovek/atomic.h>
#include <tovek/err.h>
#include <tovek/kthread.h>
#include <tovek/ktest.h>
#include <tovek/ktest_cpus.h>
#include <tovek/ktest_wait.h>
#include <tovek/mm.h>
#include <tovek/printk.h>
#include <tovek/rcupdate.h>
#include <tovek/rcuwait.h>
#include <tovek/sched_clock.h>
#include <tovek/string.h>
#include <tovek/sched/task.h>
#include "ktask.h"

namespace {

constexpr unsigned int MAX_READERS = 3;
constexpr unsigned int ROUNDS = 150;
/* How long a reader keeps reading a task it saw switched away from for good. */
constexpr u64 LINGER_NS = 300000;
/* A reader gives up on a task that does not end in this long. */
constexpr u64 SECTION_NS = 50000000;

/* One reader's slot: the waiter published in it and what the reader saw. */
struct slot {
	struct rcuwait w;
	atomic_t taken;  // the reader holds the published task
	atomic_t ended;  // waiters that unpublished themselves and returned
	unsigned int held;  // sections that outlived the task's last switch
	unsigned int freed;  // reads that found the record changed under RCU
	int bad_pid;
};

/* Static: on a time-out the readers and waiters still run. */
struct slot slots[MAX_READERS];
bool stop_readers;

/* A waiter that publishes itself, waits for its reader to hold it, and ends at once. */
int publish_then_end(void *arg)
{
	auto *s = static_cast<struct slot *>(arg);
	prepare_to_rcuwait(&s->w);
	u64 deadline = local_clock() + SECTION_NS;
	while (!atomic_read(&s->taken) && local_clock() < deadline)
		cpu_relax();
	finish_rcuwait(&s->w);
	atomic_inc(&s->ended);
	return 0;
}

/* Reads the published task as rcuwait_wake_up does, until the task is long gone from its CPU. */
void read_published(void *arg)
{
	auto *s = &slots[reinterpret_cast<unsigned long>(arg)];
	while (!READ_ONCE(stop_readers)) {
		rcu_read_lock();
		struct task_struct *p = rcu_dereference(s->w.task);
		if (p) {
			int pid = READ_ONCE(p->pid);
			atomic_set(&s->taken, 1);
			u64 now = local_clock(), deadline = now + SECTION_NS, until = 0;
			for (;;) {
				int seen = READ_ONCE(p->pid);
				if (seen != pid || !seen) {
					s->freed++;
					s->bad_pid = seen;
					break;
				}
				now = local_clock();
				// Dead and off its CPU: the switch away has dropped its last reference.
				if (!until && READ_ONCE(p->__state) == TSTATE_DEAD && !smp_load_acquire(&p->on_cpu))
					until = now + LINGER_NS;
				if (until && now > until) {
					s->held++;
					break;
				}
				if (now > deadline)
					break;
				cpu_relax();
			}
		}
		rcu_read_unlock();
		// A quiescent state between sections: grace periods go on.
		cond_resched();
	}
}

} // namespace

KTEST(sched_task_free, rcu_reader_never_sees_an_ended_task_freed)
{
	static struct ktest_cpu_thread readers[MAX_READERS];
	unsigned int cpus[MAX_READERS + 1];
	unsigned int n = num_online_cpus() - 1 < MAX_READERS ? num_online_cpus() - 1 : MAX_READERS;
	if (!n) {
		ktest_skip(t, "needs a second online CPU (--smp 4)");
		return;
	}
	if (!ktest_online_cpus(t, n + 1, cpus))
		return;
	memset(slots, 0, sizeof(slots));
	WRITE_ONCE(stop_readers, false);
	for (unsigned int i = 0; i < n; i++) {
		rcuwait_init(&slots[i].w);
		ASSERT_EQ(ktest_cpu_thread_start(&readers[i], cpus[i + 1], read_published,
						 reinterpret_cast<void *>(static_cast<unsigned long>(i))), 0);
	}

	// The waiters run on this CPU, while the readers hold theirs.
	unsigned int made = 0;
	for (unsigned int round = 0; round < ROUNDS; round++) {
		for (unsigned int i = 0; i < n; i++) {
			atomic_set(&slots[i].taken, 0);
			struct task_struct *p = kthread_create(publish_then_end, &slots[i], "ktest-free/%u", i);
			if (IS_ERR(p))
				continue;
			kthread_bind(p, cpus[0]);
			wake_up_process(p);
			made++;
		}
		EXPECT_TRUE(ktest_wait_until([&] {
			for (unsigned int i = 0; i < n; i++)
				if (static_cast<unsigned int>(atomic_read(&slots[i].ended)) < round + 1)
					return false;
			return true;
		}, 5000));
	}
	WRITE_ONCE(stop_readers, true);
	for (unsigned int i = 0; i < n; i++)
		EXPECT_TRUE(ktest_cpu_thread_wait(&readers[i], 5000));

	unsigned int held = 0, freed = 0;
	for (unsigned int i = 0; i < n; i++) {
		held += slots[i].held;
		freed += slots[i].freed;
		if (slots[i].freed)
			ktest_check(t, __FILE__, __LINE__, false, "reader %u read pid %d from a freed task", i,
				    slots[i].bad_pid);
	}
	pr_info("sched_task_free: %u tasks ended, readers held %u past their last switch, %u freed under them%s\n",
		made, held, freed, want_init_on_free() ? "" : " (no init_on_free: only reuse shows)");
	EXPECT_EQ(made, ROUNDS * n);
	EXPECT_EQ(freed, 0u);
	// Most sections must span the task's end, or the test proved nothing.
	EXPECT_GE(held, made / 2);
}

namespace {

void end_at_once(void *)
{
}

} // namespace

/* Deferred is not leaked: the task's own reference goes once the grace period has passed. */
KTEST(sched_task_free, ended_task_drops_its_own_reference_after_a_grace_period)
{
	struct task_struct *p = ktask_create(end_at_once, nullptr, "ktest-free", 0);
	ASSERT_TRUE(p != nullptr);
	EXPECT_EQ(refcount_read(&p->usage), 2u);
	EXPECT_EQ(refcount_read(&p->rcu_users), 2u);
	ktask_start(p);
	ASSERT_TRUE(ktask_wait_dead(p, 2000));
	// Only the test's reference is left.
	EXPECT_TRUE(ktest_wait_until([=] { return refcount_read(&p->usage) == 1; }, 2000));
	ktask_free(p);
}
