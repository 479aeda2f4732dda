/*
 * Queued spinlocks on one CPU: the lock word on the fast paths, the
 * contended paths that a single CPU can drive without waiting on another
 * (a holder that let go just before the slow path ran), the choice of
 * queue node by nesting depth, the lock text, and the spin queue with
 * stand-in nodes for other CPUs; then lockers on four real CPUs.
 */
#include <tovek/ktest.h>
#include <tovek/osq_lock.h>
#include <tovek/percpu.h>
#include <tovek/sched.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>
#include <asm/processor.h>

#include "../qspinlock_nodes.h"
#include "lock_stress.h"

DECLARE_PER_CPU(struct optimistic_spin_node, osq_node);

namespace {

u32 word(spinlock_t *lock)
{
	return static_cast<u32>(atomic_read(&lock->rlock.raw_lock.val));
}

struct mcs_spinlock *this_node(int idx)
{
	return &this_cpu_ptr(&qnodes[0])[idx].mcs;
}

struct mcs_spinlock *const POISON_NEXT = reinterpret_cast<struct mcs_spinlock *>(0xdead0000UL);
constexpr int POISON_LOCKED = 0x5a;

} // namespace

KTEST(spinlock, fast_paths_take_and_drop_the_word)
	__no_lock_check("the trylocks' results are checked by EXPECT, which the analysis cannot follow")
{
	DEFINE_SPINLOCK(lock);

	EXPECT_EQ(word(&lock), 0u);
	spin_lock(&lock);
	EXPECT_EQ(word(&lock), _Q_LOCKED_VAL);
	EXPECT_TRUE(spin_is_locked(&lock));
	EXPECT_FALSE(spin_trylock(&lock));
	EXPECT_EQ(word(&lock), _Q_LOCKED_VAL);
	spin_unlock(&lock);
	EXPECT_EQ(word(&lock), 0u);
	EXPECT_FALSE(spin_is_locked(&lock));

	EXPECT_TRUE(spin_trylock(&lock));
	EXPECT_EQ(word(&lock), _Q_LOCKED_VAL);
	spin_unlock(&lock);

	// A trylock must refuse any contention, not only a holder.
	atomic_set(&lock.rlock.raw_lock.val, static_cast<int>(_Q_PENDING_VAL));
	EXPECT_FALSE(spin_trylock(&lock));
	EXPECT_EQ(word(&lock), _Q_PENDING_VAL);
}

KTEST(spinlock, irq_forms_mask_and_restore)
{
	DEFINE_SPINLOCK(lock);
	unsigned long outer, flags;

	local_irq_save(outer);

	local_irq_enable();
	spin_lock_irqsave(&lock, flags);
	EXPECT_TRUE(irqs_disabled());
	EXPECT_EQ(word(&lock), _Q_LOCKED_VAL);
	spin_unlock_irqrestore(&lock, flags);
	EXPECT_FALSE(irqs_disabled());
	EXPECT_EQ(word(&lock), 0u);

	// Taken with interrupts already masked: restoring keeps them masked.
	local_irq_disable();
	spin_lock_irqsave(&lock, flags);
	spin_unlock_irqrestore(&lock, flags);
	EXPECT_TRUE(irqs_disabled());

	local_irq_enable();
	spin_lock_irq(&lock);
	EXPECT_TRUE(irqs_disabled());
	spin_unlock_irq(&lock);
	EXPECT_FALSE(irqs_disabled());

	{
		spin_irqsave_guard g(&lock);
		EXPECT_TRUE(irqs_disabled());
		EXPECT_EQ(word(&lock), _Q_LOCKED_VAL);
	}
	EXPECT_FALSE(irqs_disabled());
	EXPECT_EQ(word(&lock), 0u);
	{
		spin_guard g(&lock);
		EXPECT_EQ(word(&lock), _Q_LOCKED_VAL);
	}
	EXPECT_EQ(word(&lock), 0u);

	local_irq_restore(outer);
}

/*
 * What the fast path saw: a holder, or a pending waiter taking the lock
 * over. Either has finished by the time the slow path re-reads the word.
 */
static const struct { const char *seen; u32 val; } pending_cases[] = {
	{ "a holder", _Q_LOCKED_VAL },
	{ "a hand-over in progress", _Q_PENDING_VAL },
};

KTEST_TABLE(spinlock, pending_waiter_ends_with_the_word_locked, pending_cases, c)
{
	DEFINE_SPINLOCK(lock);
	struct mcs_spinlock saved = *this_node(0);
	unsigned long flags;

	// The second locker takes the pending path, leaves exactly 1 and
	// never touches a queue node.
	local_irq_save(flags);
	this_node(0)->next = POISON_NEXT;
	this_node(0)->locked = POISON_LOCKED;
	queued_spin_lock_slowpath(&lock.rlock.raw_lock, c.val);
	EXPECT_EQ(word(&lock), _Q_LOCKED_VAL);
	EXPECT_EQ(this_node(0)->count, saved.count);
	EXPECT_EQ(this_node(0)->next, POISON_NEXT);
	EXPECT_EQ(this_node(0)->locked, POISON_LOCKED);
	*this_node(0) = saved;
	local_irq_restore(flags);
}

/* How many of this CPU's nodes outer contexts already hold when we queue. */
static const struct { int depth; } nesting_cases[] = { { 0 }, { 1 }, { 2 }, { 3 }, { 4 } };

KTEST_TABLE(spinlock, queued_locker_takes_the_node_of_its_nesting_depth, nesting_cases, c)
{
	DEFINE_SPINLOCK(lock);
	struct mcs_spinlock saved[MAX_NODES];
	unsigned long flags;

	local_irq_save(flags);
	for (int i = 0; i < MAX_NODES; i++) {
		saved[i] = *this_node(i);
		this_node(i)->next = POISON_NEXT;
		this_node(i)->locked = POISON_LOCKED;
	}
	this_node(0)->count = c.depth;

	// Seen locked and pending, free again by the time we queue: the
	// locker takes a node, then gets the lock by its trylock.
	queued_spin_lock_slowpath(&lock.rlock.raw_lock, _Q_LOCKED_VAL | _Q_PENDING_VAL);

	EXPECT_EQ(word(&lock), _Q_LOCKED_VAL);
	EXPECT_EQ(this_node(0)->count, c.depth);
	for (int i = 0; i < MAX_NODES; i++) {
		bool ours = i == c.depth;
		EXPECT_EQ(this_node(i)->next, ours ? nullptr : POISON_NEXT);
		EXPECT_EQ(this_node(i)->locked, ours ? 0 : POISON_LOCKED);
	}

	for (int i = 0; i < MAX_NODES; i++)
		*this_node(i) = saved[i];
	local_irq_restore(flags);
}

KTEST(spinlock, tail_names_cpu_plus_one_and_node_index)
{
	EXPECT_EQ(encode_tail(0, 0), 1u << 18);
	EXPECT_EQ(encode_tail(2, 0), 3u << 18);
	EXPECT_EQ(encode_tail(4094, 3), (4095u << 18) | (3u << 16));
	EXPECT_EQ(decode_tail(encode_tail(0, 2)), this_node(2));
}

KTEST(spinlock, in_lock_functions_covers_only_the_lock_text)
{
	EXPECT_TRUE(in_lock_functions(reinterpret_cast<unsigned long>(_raw_read_trylock)));
	EXPECT_TRUE(in_lock_functions(reinterpret_cast<unsigned long>(_raw_write_trylock)));
	EXPECT_FALSE(in_lock_functions(reinterpret_cast<unsigned long>(queued_spin_lock_slowpath)));
	EXPECT_FALSE(in_lock_functions(reinterpret_cast<unsigned long>(in_lock_functions)));
	EXPECT_FALSE(in_lock_functions(reinterpret_cast<unsigned long>(__lock_text_end)));
	EXPECT_TRUE(in_lock_functions(reinterpret_cast<unsigned long>(__lock_text_start)));
}

/* ------------------------------------------------------------ spin queue */

namespace {

/*
 * Stand-in nodes for two CPUs past the last possible one, whose per-CPU
 * slots nothing else uses: their offsets point at these for the test's
 * duration. Real CPUs keep their own nodes, so other CPUs may run.
 */
struct fake_cpus {
	struct optimistic_spin_node node[2] = {};
	unsigned long saved[2];
	unsigned int first = nr_cpu_ids;

	fake_cpus()
	{
		for (unsigned int i = 0; i < 2; i++) {
			saved[i] = __per_cpu_offset[first + i];
			__per_cpu_offset[first + i] = reinterpret_cast<unsigned long>(&node[i]) -
						      reinterpret_cast<unsigned long>(&osq_node);
			node[i].cpu = static_cast<int>(first + i + 1);
		}
	}
	~fake_cpus()
	{
		for (unsigned int i = 0; i < 2; i++)
			__per_cpu_offset[first + i] = saved[i];
	}
	/* The spin queue's name of stand-in i: its CPU number plus 1. */
	int tail(unsigned int i) const { return static_cast<int>(first + i + 1); }
};

} // namespace

KTEST(spinlock, osq_uncontended_lock_and_unlock)
{
	struct optimistic_spin_queue q = OSQ_LOCK_UNLOCKED;

	EXPECT_TRUE(osq_lock(&q));
	EXPECT_EQ(atomic_read(&q.tail), static_cast<int>(smp_processor_id()) + 1);
	osq_unlock(&q);
	EXPECT_EQ(atomic_read(&q.tail), OSQ_UNLOCKED_VAL);
}

KTEST(spinlock, osq_spinner_that_must_reschedule_leaves_the_queue)
{
	if (nr_cpu_ids + 2 > NR_CPUS)
		return ktest_skip(t, "no free CPU ids for the stand-ins");
	fake_cpus cpus;
	struct optimistic_spin_queue q;

	// Stand-in 0 spins at the head; we queue behind it and must give up.
	atomic_set(&q.tail, cpus.tail(0));
	set_thread_flag(TF_NEED_RESCHED);
	bool head = osq_lock(&q);
	clear_thread_flag(TF_NEED_RESCHED);

	EXPECT_FALSE(head);
	EXPECT_EQ(atomic_read(&q.tail), cpus.tail(0));	// the tail points back to it
	EXPECT_EQ(cpus.node[0].next, nullptr);
}

KTEST(spinlock, osq_unlock_passes_the_head_to_the_successor)
{
	if (nr_cpu_ids + 2 > NR_CPUS)
		return ktest_skip(t, "no free CPU ids for the stand-ins");
	fake_cpus cpus;
	struct optimistic_spin_queue q = OSQ_LOCK_UNLOCKED;

	ASSERT_TRUE(osq_lock(&q));
	// Stand-in 1 queues behind us.
	struct optimistic_spin_node *ours = this_cpu_ptr(&osq_node);
	cpus.node[1].prev = ours;
	atomic_set(&q.tail, cpus.tail(1));
	WRITE_ONCE(ours->next, &cpus.node[1]);

	osq_unlock(&q);
	EXPECT_EQ(cpus.node[1].locked, 1);
	EXPECT_EQ(ours->next, nullptr);
	EXPECT_EQ(atomic_read(&q.tail), cpus.tail(1));
}

/* ------------------------------------------------------- between CPUs */

namespace {

/*
 * One lock, one plain counter, a locker bound to each of four CPUs. The
 * holder widens the window between reading and writing the counter and
 * looks at the word: a second locker waits on the pending bit, the
 * others queue behind it (the tail names the last). Under constant
 * contention the queue never empties and nobody takes the pending path
 * again, so two lockers start alone, and the others join once the
 * pending waiter has been seen.
 */
struct contention_state {
	struct lock_stress run;
	spinlock_t lock;
	unsigned long counter;
	int inside;
	int overlap;
	int seen_pending;
	int seen_tail;

	bool round(unsigned int me, unsigned long round)
	{
		if (round == 0 && me >= 2) // a latecomer
			while (!READ_ONCE(seen_pending) && local_clock() < run.deadline)
				cond_resched();
		spin_lock(&lock);
		if (inside++)
			overlap++;
		unsigned long v = READ_ONCE(counter);
		for (int i = 0; i < 20; i++)
			cpu_relax();
		u32 w = word(&lock);
		if (w & _Q_PENDING_MASK)
			WRITE_ONCE(seen_pending, 1);
		if (w & _Q_TAIL_MASK)
			WRITE_ONCE(seen_tail, 1);
		WRITE_ONCE(counter, v + 1);
		inside--;
		spin_unlock(&lock);
		return true;
	}
	bool seen_all() const { return READ_ONCE(seen_pending) && READ_ONCE(seen_tail); }
} contention;

} // namespace

/*
 * Lockers on four CPUs lose no update and never overlap; the pending
 * waiter and the queue both come into play, and the last waiter leaves
 * the word clear of its tail.
 */
KTEST(spinlock, lockers_on_four_cpus_lose_no_update)
{
	struct contention_state *c = &contention;
	memset(c, 0, sizeof(*c));
	spin_lock_init(&c->lock);
	if (!lock_stress_run<contention>(t, 2000))
		return;

	EXPECT_EQ(c->counter, c->run.total());
	EXPECT_EQ(c->overlap, 0);
	EXPECT_TRUE(c->seen_pending);
	EXPECT_TRUE(c->seen_tail);
	EXPECT_LT(local_clock(), c->run.deadline);
	EXPECT_EQ(word(&c->lock), 0u);
}
