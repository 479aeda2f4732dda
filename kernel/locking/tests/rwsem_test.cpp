/*
 * Reader-writer semaphores with real sleepers: readers share, a writer
 * excludes, a queued writer keeps new readers out, readers woken by one
 * release enter together, a writer that has waited a tick claims the
 * hand-off, and a kill ends a killable wait cleanly; readers and writers
 * on four CPUs at once.
 */
#include <tovek/errno.h>
#include <tovek/jiffies.h>
#include <tovek/ktest.h>
#include <tovek/string.h>
#include <tovek/timer.h>
#include <tovek/signal.h>
#include <asm/processor.h>
#include "lock_stress.h"
#include "lock_task.h"

namespace {

long count_of(struct rw_semaphore *sem)
{
	return atomic_long_read(&sem->count);
}

unsigned long owner_of(struct rw_semaphore *sem)
{
	return static_cast<unsigned long>(atomic_long_read(&sem->owner));
}

} // namespace

KTEST(rwsem, readers_share_and_a_writer_excludes)
	__no_lock_check("takes the read side recursively and checks the trylocks' results through EXPECT")
{
	DECLARE_RWSEM(sem);

	down_read(&sem);
	down_read(&sem);
	EXPECT_EQ(count_of(&sem), 2 * RWSEM_READER_BIAS);
	EXPECT_EQ(owner_of(&sem), reinterpret_cast<unsigned long>(current) | RWSEM_READER_OWNED);
	EXPECT_EQ(down_write_trylock(&sem), 0);
	EXPECT_EQ(down_read_trylock(&sem), 1);
	up_read(&sem);
	up_read(&sem);
	up_read(&sem);
	EXPECT_EQ(count_of(&sem), 0L);

	down_write(&sem);
	EXPECT_EQ(count_of(&sem), RWSEM_WRITER_LOCKED);
	EXPECT_EQ(owner_of(&sem), reinterpret_cast<unsigned long>(current));
	EXPECT_EQ(down_read_trylock(&sem), 0);
	EXPECT_EQ(down_write_trylock(&sem), 0);
	EXPECT_EQ(count_of(&sem), RWSEM_WRITER_LOCKED);
	downgrade_write(&sem);
	EXPECT_EQ(count_of(&sem), RWSEM_READER_BIAS);
	EXPECT_EQ(down_read_trylock(&sem), 1);
	up_read(&sem);
	up_read(&sem);
	EXPECT_EQ(count_of(&sem), 0L);
	EXPECT_EQ(down_write_killable(&sem), 0);
	up_write(&sem);
	EXPECT_EQ(down_read_killable(&sem), 0);
	EXPECT_EQ(down_read_interruptible(&sem), 0);
	up_read(&sem);
	up_read(&sem);
	EXPECT_EQ(count_of(&sem), 0L);
}

/* With a writer queued, a new reader waits even though the lock is only read-held; the writer goes first. */
KTEST(rwsem, a_waiting_writer_blocks_new_readers)
	__no_lock_check("a failed ASSERT ends the case holding its own on-stack semaphore")
{
	DECLARE_RWSEM(sem);
	struct lock_order order = {};
	struct lock_task w = { .op = OP_DOWN_WRITE, .lock = &sem, .order = &order, .id = 1, .release = true };
	struct lock_task r = { .op = OP_DOWN_READ, .lock = &sem, .order = &order, .id = 2, .release = true };

	down_read(&sem);
	ASSERT_TRUE(lock_task_start_and_block(&w));
	EXPECT_EQ(count_of(&sem), RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS);
	ASSERT_TRUE(lock_task_start_and_block(&r));
	EXPECT_EQ(count_of(&sem), RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS);
	EXPECT_EQ(down_read_trylock(&sem), 0);

	up_read(&sem); // the last reader out wakes the writer
	ASSERT_TRUE(lock_task_finish(&w));
	ASSERT_TRUE(lock_task_finish(&r));
	EXPECT_EQ(atomic_read(&order.next), 2);
	EXPECT_EQ(order.seen[0], 1);
	EXPECT_EQ(order.seen[1], 2);
	EXPECT_EQ(count_of(&sem), 0L);
	EXPECT_TRUE(list_empty(&sem.wait_list));
}

namespace {

struct release_case {
	const char *name;
	bool downgrade;
	enum lock_op queue[3]; // what waits, in order
	int queued;
	long count_after; // right after the release, before anyone runs
};

const release_case release_cases[] = {
	{ "up_write_wakes_every_reader_past_a_writer",
	  false, { OP_DOWN_READ, OP_DOWN_WRITE, OP_DOWN_READ }, 3,
	  2 * RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS },
	{ "up_write_wakes_one_writer_only",
	  false, { OP_DOWN_WRITE, OP_DOWN_READ }, 2, RWSEM_FLAG_WAITERS },
	{ "downgrade_lets_the_readers_in_at_once",
	  true, { OP_DOWN_READ, OP_DOWN_READ }, 2, 3 * RWSEM_READER_BIAS },
};

} // namespace

KTEST_TABLE(rwsem, release_grants_queued_readers_together, release_cases, c)
	__no_lock_check("the row picks up_write or a downgrade and up_read; a failed ASSERT ends holding the lock")
{
	DECLARE_RWSEM(sem);
	struct lock_task tasks[3] = {};

	down_write(&sem);
	for (int i = 0; i < c.queued; i++) {
		tasks[i] = { .op = c.queue[i], .lock = &sem, .release = true };
		ASSERT_TRUE(lock_task_start_and_block(&tasks[i]));
	}
	if (c.downgrade)
		downgrade_write(&sem);
	else
		up_write(&sem);
	EXPECT_EQ(count_of(&sem), c.count_after);
	if (c.downgrade)
		up_read(&sem);
	bool all = true;
	for (int i = 0; i < c.queued; i++) {
		all &= lock_task_finish(&tasks[i]);
		EXPECT_EQ(tasks[i].result, 0);
	}
	ASSERT_TRUE(all);
	EXPECT_EQ(count_of(&sem), 0L);
}

/* A writer that has waited more than a tick claims the hand-off: readers then queue behind it. */
KTEST(rwsem, a_long_waiting_writer_claims_the_handoff)
	__no_lock_check("a failed ASSERT ends the case holding its own on-stack semaphore")
{
	DECLARE_RWSEM(sem);
	struct lock_order order = {};
	struct lock_task w = { .op = OP_DOWN_WRITE, .lock = &sem, .order = &order, .id = 1, .release = true };
	struct lock_task r = { .op = OP_DOWN_READ, .lock = &sem, .order = &order, .id = 2, .release = true };

	down_read(&sem);
	ASSERT_TRUE(lock_task_start_and_block(&w));
	unsigned long start = jiffies;
	while (!time_after(jiffies, start + 2))
		cpu_relax();
	wake_up_process(w.task); // it tries again, finds readers, claims the next release
	ASSERT_TRUE(ktask_wait_asleep(w.task, 2000));
	EXPECT_EQ(count_of(&sem), RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF);
	EXPECT_EQ(down_read_trylock(&sem), 0);
	ASSERT_TRUE(lock_task_start_and_block(&r));

	up_read(&sem);
	ASSERT_TRUE(lock_task_finish(&w));
	ASSERT_TRUE(lock_task_finish(&r));
	EXPECT_EQ(order.seen[0], 1);
	EXPECT_EQ(order.seen[1], 2);
	EXPECT_EQ(count_of(&sem), 0L);
}

namespace {

struct kill_case {
	const char *name;
	enum lock_op op;
	bool held_for_write;
};

const kill_case kill_cases[] = {
	{ "reader_behind_a_writer", OP_DOWN_READ_KILLABLE, true },
	{ "writer_behind_a_reader", OP_DOWN_WRITE_KILLABLE, false },
};

} // namespace

/* A kill ends a killable wait with -EINTR; the only waiter leaving clears the waiters bit. */
KTEST_TABLE(rwsem, kill_ends_a_killable_wait, kill_cases, c)
	__no_lock_check("the row picks a read or a write hold; a failed ASSERT ends holding the lock")
{
	DECLARE_RWSEM(sem);
	struct lock_task lt = { .op = c.op, .lock = &sem, .release = true };
	long held = c.held_for_write ? RWSEM_WRITER_LOCKED : RWSEM_READER_BIAS;

	if (c.held_for_write)
		down_write(&sem);
	else
		down_read(&sem);
	ASSERT_TRUE(lock_task_start_and_block(&lt));
	send_sig(SIGUSR1, lt.task, 1); // not a kill: it keeps waiting
	ASSERT_TRUE(ktask_wait_asleep(lt.task, 200));
	EXPECT_EQ(count_of(&sem), held | RWSEM_FLAG_WAITERS);
	send_sig(SIGKILL, lt.task, 1);
	ASSERT_TRUE(lock_task_finish(&lt));
	EXPECT_EQ(lt.result, -EINTR);
	EXPECT_EQ(count_of(&sem), held);
	EXPECT_TRUE(list_empty(&sem.wait_list));
	if (c.held_for_write)
		up_write(&sem);
	else
		up_read(&sem);
	EXPECT_EQ(count_of(&sem), 0L);
}

namespace {

/*
 * Two tasks write every other round, so that writers meet writers; the
 * other two write one round in eight and read the rest. A writer
 * bumps two counters apart, so a reader let in beside it sees them
 * differ. The holders note readers sharing the lock, a writer spinning
 * on a writer, and sleepers; a writer sleeps holding the lock until
 * sleepers have been seen.
 */
struct cpu_stress {
	struct lock_stress run;
	struct rw_semaphore sem;
	unsigned long first;
	unsigned long second;
	int writers_inside;
	int readers_inside;
	int bad;
	unsigned long shared;
	unsigned long seen_spinner;
	unsigned long seen_waiters;

	/* writes: how many this task did before. */
	void write(unsigned long writes)
	{
		down_write(&sem);
		if (writers_inside++ || READ_ONCE(readers_inside))
			bad++;
		WRITE_ONCE(first, first + 1);
		bool spinner = false;
		if (!seen_waiters && writes % 16 == 15)
			schedule_timeout_uninterruptible(1); // off the CPU: the others must sleep
		else
			for (int i = 0; i < 100 && !spinner; i++) {
				cpu_relax();
				spinner = atomic_read(&sem.osq.tail) != OSQ_UNLOCKED_VAL;
			}
		seen_spinner += spinner;
		if (count_of(&sem) & RWSEM_FLAG_WAITERS)
			seen_waiters++;
		WRITE_ONCE(second, second + 1);
		writers_inside--;
		up_write(&sem);
	}

	void read()
	{
		down_read(&sem);
		int readers = __atomic_add_fetch(&readers_inside, 1, __ATOMIC_RELAXED);
		if (READ_ONCE(writers_inside))
			__atomic_fetch_add(&bad, 1, __ATOMIC_RELAXED);
		if (readers > 1)
			__atomic_fetch_add(&shared, 1, __ATOMIC_RELAXED);
		unsigned long a = READ_ONCE(first);
		// Long enough for a reader on another CPU to come in beside us.
		for (int i = 0; i < 500 && READ_ONCE(readers_inside) == 1; i++)
			cpu_relax();
		if (READ_ONCE(second) != a)
			__atomic_fetch_add(&bad, 1, __ATOMIC_RELAXED);
		__atomic_sub_fetch(&readers_inside, 1, __ATOMIC_RELAXED);
		up_read(&sem);
	}

	/* Counts the writes. */
	bool round(unsigned int me, unsigned long round)
	{
		bool writer = me < 2 ? round % 2 == me : (round + me) % 8 == 0;
		if (writer)
			write(run.counted[me]);
		else
			read();
		return writer;
	}
	bool seen_all() const
	{
		return READ_ONCE(shared) && READ_ONCE(seen_spinner) && READ_ONCE(seen_waiters);
	}
} cpu_stress;

} // namespace

KTEST(rwsem, readers_and_writers_on_four_cpus_keep_the_lock_rules)
{
	struct cpu_stress *s = &cpu_stress;
	memset(s, 0, sizeof(*s));
	init_rwsem(&s->sem);
	if (!lock_stress_run<cpu_stress>(t, 400))
		return;

	EXPECT_EQ(s->first, s->run.total());
	EXPECT_EQ(s->second, s->run.total());
	EXPECT_EQ(s->bad, 0);
	EXPECT_LT(0UL, s->shared);
	EXPECT_LT(0UL, s->seen_spinner);
	EXPECT_LT(0UL, s->seen_waiters);
	EXPECT_LT(local_clock(), s->run.deadline);
	EXPECT_EQ(count_of(&s->sem), 0L);
	EXPECT_TRUE(list_empty(&s->sem.wait_list));
	EXPECT_EQ(atomic_read(&s->sem.osq.tail), OSQ_UNLOCKED_VAL);
}
