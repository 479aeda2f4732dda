/*
 * Per-CPU reader-writer semaphores: readers share through their CPUs'
 * counters, a writer closes the lock and waits for readers on other CPUs
 * to leave, a releasing writer lets in the queued readers up to the next
 * queued writer, and freeing is idempotent.
 */
#include <tovek/atomic.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ktest_cpus.h>
#include <tovek/ktest_wait.h>
#include <tovek/percpu-rwsem.h>
#include <tovek/timer.h>
#include <asm/processor.h>
#include "../../sched/tests/ktask.h"

KTEST(percpu_rwsem, readers_share_and_a_writer_excludes)
{
	struct percpu_rw_semaphore sem;
	ASSERT_EQ(percpu_init_rwsem(&sem), 0);

	EXPECT_FALSE(percpu_is_read_locked(&sem));
	percpu_down_read(&sem);
	EXPECT_TRUE(percpu_down_read_trylock(&sem));
	EXPECT_TRUE(percpu_is_read_locked(&sem));
	EXPECT_EQ(percpu_read_count_sum(&sem), 2u);
	percpu_up_read(&sem);
	percpu_up_read(&sem);
	EXPECT_FALSE(percpu_is_read_locked(&sem));
	EXPECT_EQ(percpu_read_count_sum(&sem), 0u);

	percpu_down_write(&sem);
	EXPECT_EQ(atomic_read(&sem.block), 1);
	// The try undoes its increment when it finds the writer.
	EXPECT_FALSE(percpu_down_read_trylock(&sem));
	EXPECT_EQ(percpu_read_count_sum(&sem), 0u);
	EXPECT_FALSE(percpu_is_read_locked(&sem));
	percpu_up_write(&sem);
	EXPECT_EQ(atomic_read(&sem.block), 0);

	// Readers still on the slow path get in as soon as the writer left.
	EXPECT_TRUE(percpu_down_read_trylock(&sem));
	percpu_up_read(&sem);
	percpu_free_rwsem(&sem);
}

KTEST(percpu_rwsem, free_twice_frees_once)
{
	struct percpu_rw_semaphore sem;
	ASSERT_EQ(percpu_init_rwsem(&sem), 0);
	percpu_down_write(&sem);
	percpu_up_write(&sem);

	ktest_capture_start();
	percpu_free_rwsem(&sem);
	EXPECT_TRUE(sem.read_count == nullptr);
	percpu_free_rwsem(&sem);
	const char *log = ktest_capture_stop();
	EXPECT_TRUE(sem.read_count == nullptr);
	EXPECT_STREQ(log, "");
}

namespace {

enum pcpu_op { PCPU_READ, PCPU_WRITE };

/* A task that takes the lock, notes its turn, holds until let go, and releases. */
struct pcpu_locker {
	enum pcpu_op op;
	int id;
	struct task_struct *task;
};

struct pcpu_order {
	struct percpu_rw_semaphore sem;
	atomic_t next;
	int seen[8];
	bool let_go;
} order;

void pcpu_locker_run(void *arg)
{
	auto *l = static_cast<struct pcpu_locker *>(arg);
	if (l->op == PCPU_READ)
		percpu_down_read(&order.sem);
	else
		percpu_down_write(&order.sem);
	order.seen[atomic_inc_return(&order.next) - 1] = l->id;
	while (!READ_ONCE(order.let_go))
		msleep(1);
	if (l->op == PCPU_READ)
		percpu_up_read(&order.sem);
	else
		percpu_up_write(&order.sem);
}

bool pcpu_locker_start_and_block(struct pcpu_locker *l)
{
	l->task = ktask_create(pcpu_locker_run, l, "ktest-pcpu", 0);
	if (!l->task)
		return false;
	ktask_start(l->task);
	return ktask_wait_asleep(l->task, 2000);
}

int seen_count(void)
{
	return atomic_read(&order.next);
}

} // namespace

/*
 * Queue: reader 1, reader 2, writer 3, reader 4. The release lets both
 * readers in and gives the writer the lock in the same walk; the writer
 * then waits for them, and reader 4 waits for the writer.
 */
KTEST(percpu_rwsem, release_wakes_queued_readers_up_to_the_first_writer)
{
	struct pcpu_locker lockers[] = {
		{ PCPU_READ, 1, nullptr }, { PCPU_READ, 2, nullptr },
		{ PCPU_WRITE, 3, nullptr }, { PCPU_READ, 4, nullptr },
	};
	memset(&order, 0, sizeof(order));
	ASSERT_EQ(percpu_init_rwsem(&order.sem), 0);

	percpu_down_write(&order.sem);
	for (auto &l : lockers)
		ASSERT_TRUE(pcpu_locker_start_and_block(&l));
	EXPECT_EQ(seen_count(), 0);

	percpu_up_write(&order.sem);
	EXPECT_TRUE(ktest_wait_until([] { return seen_count() >= 2; }, 2000));
	// The writer holds `block` and waits for the two readers to drain.
	EXPECT_EQ(atomic_read(&order.sem.block), 1);
	EXPECT_TRUE(ktask_wait_asleep(lockers[2].task, 2000));
	EXPECT_TRUE(ktask_wait_asleep(lockers[3].task, 2000));
	EXPECT_EQ(seen_count(), 2);
	EXPECT_EQ(percpu_read_count_sum(&order.sem), 2u);
	EXPECT_EQ(order.seen[0] + order.seen[1], 3);  // readers 1 and 2, in either order

	WRITE_ONCE(order.let_go, true);
	for (auto &l : lockers) {
		EXPECT_TRUE(ktask_wait_dead(l.task, 2000));
		ktask_free(l.task);
	}
	EXPECT_EQ(seen_count(), 4);
	EXPECT_EQ(order.seen[2], 3);
	EXPECT_EQ(order.seen[3], 4);
	EXPECT_EQ(percpu_read_count_sum(&order.sem), 0u);
	EXPECT_EQ(atomic_read(&order.sem.block), 0);
	EXPECT_FALSE(waitqueue_active(&order.sem.waiters));
	percpu_free_rwsem(&order.sem);
}

namespace {

constexpr unsigned int max_readers = 4;

/* Readers on several CPUs hold the lock while a writer on another thread waits. */
struct cpu_readers {
	struct percpu_rw_semaphore sem;
	atomic_t inside;
	bool let_go;
	bool writer_in;
	int readers_when_writer_in;
	struct ktest_cpu_thread readers[max_readers];
	struct ktest_cpu_thread writer;
} cr;

void cpu_reader(void *arg)
{
	(void)arg;
	percpu_down_read(&cr.sem);
	atomic_inc(&cr.inside);
	while (!READ_ONCE(cr.let_go))
		msleep(1);
	atomic_dec(&cr.inside);
	percpu_up_read(&cr.sem);
}

void cpu_writer(void *arg)
{
	(void)arg;
	percpu_down_write(&cr.sem);
	cr.readers_when_writer_in = atomic_read(&cr.inside);
	WRITE_ONCE(cr.writer_in, true);
	percpu_up_write(&cr.sem);
}

} // namespace

KTEST(percpu_rwsem, writer_waits_for_readers_on_other_cpus)
{
	unsigned int cpus[max_readers];
	unsigned int n = num_online_cpus() < max_readers ? num_online_cpus() : max_readers;
	if (n < 2)
		return ktest_skip(t, "needs two online CPUs");
	if (!ktest_online_cpus(t, n, cpus))
		return;

	memset(&cr, 0, sizeof(cr));
	ASSERT_EQ(percpu_init_rwsem(&cr.sem), 0);
	// A reader on every CPU but the runner's own, which runs the writer.
	for (unsigned int i = 1; i < n; i++)
		ASSERT_EQ(ktest_cpu_thread_start(&cr.readers[i], cpus[i], cpu_reader, nullptr), 0);
	ASSERT_TRUE(ktest_wait_until([n] { return atomic_read(&cr.inside) == static_cast<int>(n - 1); }, 2000));

	ASSERT_EQ(ktest_cpu_thread_start(&cr.writer, cpus[0], cpu_writer, nullptr), 0);
	// The writer gets past the grace period and closes the lock, then waits.
	EXPECT_TRUE(ktest_wait_until([] { return atomic_read(&cr.sem.block) == 1; }, 5000));
	msleep(50);
	EXPECT_FALSE(READ_ONCE(cr.writer_in));
	EXPECT_FALSE(percpu_is_read_locked(&cr.sem));

	WRITE_ONCE(cr.let_go, true);
	for (unsigned int i = 1; i < n; i++)
		EXPECT_TRUE(ktest_cpu_thread_wait(&cr.readers[i], 5000));
	EXPECT_TRUE(ktest_cpu_thread_wait(&cr.writer, 5000));
	EXPECT_TRUE(READ_ONCE(cr.writer_in));
	EXPECT_EQ(cr.readers_when_writer_in, 0);
	EXPECT_EQ(percpu_read_count_sum(&cr.sem), 0u);
	percpu_free_rwsem(&cr.sem);
}

namespace {

struct moved_reader {
	struct percpu_rw_semaphore sem;
	struct ktest_cpu_thread take, drop;
} mr;

void take_read(void *)
{
	percpu_down_read(&mr.sem);
}

void drop_read(void *)
{
	percpu_up_read(&mr.sem);
}

} // namespace

/* Counters are only meaningful summed: a reader released on another CPU leaves the lock free. */
KTEST(percpu_rwsem, reader_released_on_another_cpu)
{
	unsigned int cpus[2];
	if (!ktest_online_cpus(t, 2, cpus))
		return;

	memset(&mr, 0, sizeof(mr));
	ASSERT_EQ(percpu_init_rwsem(&mr.sem), 0);
	ASSERT_EQ(ktest_cpu_thread_start(&mr.take, cpus[1], take_read, nullptr), 0);
	ASSERT_TRUE(ktest_cpu_thread_wait(&mr.take, 2000));
	ASSERT_EQ(ktest_cpu_thread_start(&mr.drop, cpus[0], drop_read, nullptr), 0);
	ASSERT_TRUE(ktest_cpu_thread_wait(&mr.drop, 2000));

	EXPECT_EQ(*per_cpu_ptr(mr.sem.read_count, cpus[1]), 1u);
	EXPECT_EQ(*per_cpu_ptr(mr.sem.read_count, cpus[0]), static_cast<unsigned int>(-1));
	EXPECT_FALSE(percpu_is_read_locked(&mr.sem));
	percpu_down_write(&mr.sem);
	percpu_up_write(&mr.sem);
	percpu_free_rwsem(&mr.sem);
}

namespace {

constexpr unsigned int stress_threads = 4;
constexpr unsigned int stress_rounds = 160;

/*
 * Each thread writes one round in sixteen and reads the rest. A writer
 * bumps two counters apart with a pause between, so a reader let in
 * beside it sees them differ; a writer also checks that no reader and
 * no other writer is inside, before and after its pause.
 */
struct pcpu_stress {
	struct percpu_rw_semaphore sem;
	unsigned long first;
	unsigned long second;
	atomic_t readers_inside;
	atomic_t writers_inside;
	atomic_t bad;
	struct ktest_cpu_thread th[stress_threads];
} ps;

void pcpu_stress_thread(void *arg)
{
	unsigned long me = reinterpret_cast<unsigned long>(arg);
	for (unsigned int round = 0; round < stress_rounds; round++) {
		if ((round + me * 4) % 16 == 0) {
			percpu_down_write(&ps.sem);
			if (atomic_inc_return(&ps.writers_inside) != 1 || atomic_read(&ps.readers_inside))
				atomic_inc(&ps.bad);
			WRITE_ONCE(ps.first, ps.first + 1);
			for (int i = 0; i < 1000; i++)
				cpu_relax();
			WRITE_ONCE(ps.second, ps.second + 1);
			if (atomic_read(&ps.readers_inside))
				atomic_inc(&ps.bad);
			atomic_dec(&ps.writers_inside);
			percpu_up_write(&ps.sem);
		} else {
			percpu_down_read(&ps.sem);
			atomic_inc(&ps.readers_inside);
			for (int i = 0; i < 1000; i++) {
				if (atomic_read(&ps.writers_inside) || READ_ONCE(ps.first) != READ_ONCE(ps.second))
					atomic_inc(&ps.bad);
				cpu_relax();
			}
			atomic_dec(&ps.readers_inside);
			percpu_up_read(&ps.sem);
		}
		cond_resched();
	}
}

} // namespace

KTEST(percpu_rwsem, readers_and_writers_on_four_cpus_exclude)
{
	unsigned int cpus[stress_threads];
	if (!ktest_online_cpus(t, stress_threads, cpus))
		return;

	memset(&ps, 0, sizeof(ps));
	ASSERT_EQ(percpu_init_rwsem(&ps.sem), 0);
	ASSERT_TRUE(ktest_cpu_threads_run(ps.th, cpus, stress_threads, pcpu_stress_thread, 60000));
	EXPECT_EQ(atomic_read(&ps.bad), 0);
	EXPECT_EQ(ps.first, static_cast<unsigned long>(stress_threads * stress_rounds / 16));
	EXPECT_EQ(ps.second, ps.first);
	EXPECT_EQ(percpu_read_count_sum(&ps.sem), 0u);
	EXPECT_EQ(atomic_read(&ps.sem.block), 0);
	EXPECT_FALSE(waitqueue_active(&ps.sem.waiters));
	percpu_free_rwsem(&ps.sem);
}
