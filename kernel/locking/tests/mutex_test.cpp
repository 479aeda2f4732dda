/*
 * Mutexes with real sleepers: the owner word through each path, waiters
 * that sleep and are woken, the hand-over after a waiter lost the lock
 * once, signals while waiting, and a counter that several contending
 * tasks update under the lock: on one CPU through yields inside the
 * critical section, and on four CPUs at once, where lockers spin on a
 * running owner and sleep behind one that sleeps.
 */
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/string.h>
#include <tovek/timer.h>
#include <asm/processor.h>
#include <tovek/refcount.h>
#include <tovek/signal.h>
#include "lock_stress.h"
#include "lock_task.h"

namespace {

unsigned long owner_of(struct mutex *m)
{
	return static_cast<unsigned long>(atomic_long_read(&m->owner));
}

unsigned long task_bits(struct task_struct *p)
{
	return reinterpret_cast<unsigned long>(p);
}

} // namespace

KTEST(mutex, uncontended_paths_change_only_the_owner_word)
	__no_lock_check("the lock calls' results are checked by EXPECT, which the analysis cannot follow")
{
	DEFINE_MUTEX(m);
	mutex_lock(&m);
	EXPECT_EQ(owner_of(&m), task_bits(current));
	EXPECT_TRUE(mutex_is_locked(&m));
	EXPECT_EQ(mutex_trylock(&m), 0); // held, even by the caller
	EXPECT_EQ(mutex_trylock_recursive(&m), MUTEX_TRYLOCK_RECURSIVE);
	EXPECT_EQ(owner_of(&m), task_bits(current));
	mutex_unlock(&m);
	EXPECT_EQ(owner_of(&m), 0UL);
	EXPECT_FALSE(mutex_is_locked(&m));

	EXPECT_EQ(mutex_trylock_recursive(&m), MUTEX_TRYLOCK_SUCCESS);
	mutex_unlock(&m);
	EXPECT_EQ(mutex_lock_killable(&m), 0);
	mutex_unlock(&m);
	EXPECT_EQ(owner_of(&m), 0UL);
	EXPECT_TRUE(list_empty(&m.wait_list));
}

/* The unlock that finds a sleeper leaves only the waiters flag and wakes it; the waiter cleans up. */
KTEST(mutex, unlock_wakes_the_sleeping_waiter)
	__no_lock_check("a failed ASSERT ends the case holding its own on-stack mutex")
{
	DEFINE_MUTEX(m);
	struct lock_task lt = { .op = OP_MUTEX_LOCK, .lock = &m, .release = true };

	mutex_lock(&m);
	ASSERT_TRUE(lock_task_start_and_block(&lt));
	EXPECT_EQ(owner_of(&m), task_bits(current) | MUTEX_FLAG_WAITERS);
	mutex_unlock(&m);
	EXPECT_EQ(owner_of(&m), MUTEX_FLAG_WAITERS);
	ASSERT_TRUE(lock_task_finish(&lt));
	EXPECT_EQ(lt.result, 0);
	EXPECT_EQ(owner_of(&m), 0UL);
	EXPECT_TRUE(list_empty(&m.wait_list));
}

/*
 * A woken first waiter that finds the lock taken again asks for the
 * hand-off; the next unlock passes the lock to it directly, and nobody
 * else can take it before the waiter picks it up.
 */
KTEST(mutex, handoff_passes_the_lock_to_the_starved_waiter)
	__no_lock_check("the trylock's result is checked by ASSERT; a failed ASSERT ends the case holding the mutex")
{
	DEFINE_MUTEX(m);
	struct lock_order order = {};
	struct lock_task w = { .op = OP_MUTEX_LOCK, .lock = &m, .order = &order, .id = 1, .release = true };

	mutex_lock(&m);
	ASSERT_TRUE(lock_task_start_and_block(&w));
	mutex_unlock(&m); // wakes w...
	ASSERT_EQ(mutex_trylock(&m), 1); // ...and we steal the lock before it runs
	ASSERT_TRUE(ktask_wait_asleep(w.task, 2000));
	EXPECT_EQ(owner_of(&m), task_bits(current) | MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF);

	mutex_unlock(&m);
	EXPECT_EQ(owner_of(&m), task_bits(w.task) | MUTEX_FLAG_PICKUP | MUTEX_FLAG_WAITERS);
	EXPECT_EQ(mutex_trylock(&m), 0); // addressed to w, not to us
	ASSERT_TRUE(lock_task_finish(&w));
	EXPECT_EQ(atomic_read(&order.next), 1);
	EXPECT_EQ(owner_of(&m), 0UL);
}

namespace {

struct signal_case {
	const char *name;
	enum lock_op op;
	int sig;
	int result; // 1: still waiting after the signal
};

const signal_case signal_cases[] = {
	{ "killable_ignores_a_plain_signal", OP_MUTEX_KILLABLE, SIGUSR1, 1 },
	{ "killable_ends_on_a_kill", OP_MUTEX_KILLABLE, SIGKILL, -EINTR },
	{ "interruptible_ends_on_any_signal", OP_MUTEX_INTERRUPTIBLE, SIGUSR1, -EINTR },
	{ "uninterruptible_ignores_a_kill", OP_MUTEX_LOCK, SIGKILL, 1 },
};

} // namespace

/* A signal ends only the waits that admit it; the waiter that leaves takes its flags with it. */
KTEST_TABLE(mutex, signals_while_waiting, signal_cases, c)
	__no_lock_check("a failed ASSERT ends the case holding its own on-stack mutex")
{
	DEFINE_MUTEX(m);
	struct lock_task lt = { .op = c.op, .lock = &m, .release = true };

	mutex_lock(&m);
	ASSERT_TRUE(lock_task_start_and_block(&lt));
	send_sig(c.sig, lt.task, 1);
	wake_up_process(lt.task); // a spurious wake-up must not end the wait either
	ASSERT_TRUE(ktask_wait_asleep(lt.task, 200) || c.result != 1);
	if (c.result == 1) {
		// Woken and still first, it failed once: it asked for the hand-off.
		EXPECT_EQ(owner_of(&m), task_bits(current) | MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF);
		mutex_unlock(&m);
		ASSERT_TRUE(lock_task_finish(&lt));
		EXPECT_EQ(lt.result, 0);
	} else {
		ASSERT_TRUE(lock_task_finish(&lt));
		EXPECT_EQ(lt.result, c.result);
		EXPECT_EQ(owner_of(&m), task_bits(current));
		mutex_unlock(&m);
	}
	EXPECT_EQ(owner_of(&m), 0UL);
	EXPECT_TRUE(list_empty(&m.wait_list));
}

namespace {

struct dec_case {
	const char *name;
	bool refcount;
	int start;
	int locked;
	int left;
};

const dec_case dec_cases[] = {
	{ "atomic_not_last", false, 3, 0, 2 },
	{ "atomic_last", false, 1, 1, 0 },
	{ "refcount_not_last", true, 2, 0, 1 },
	{ "refcount_last", true, 1, 1, 0 },
};

} // namespace

/* Only the last reference comes back holding the mutex; the others never touch it. */
KTEST_TABLE(mutex, dec_and_lock_takes_the_mutex_at_zero, dec_cases, c)
	__no_lock_check("the row picks which of two dec-and-lock calls takes the mutex")
{
	DEFINE_MUTEX(m);
	atomic_t a = ATOMIC_INIT(c.start);
	refcount_t r = REFCOUNT_INIT(c.start);
	int locked = c.refcount ? refcount_dec_and_mutex_lock(&r, &m) : atomic_dec_and_mutex_lock(&a, &m);
	EXPECT_EQ(locked, c.locked);
	EXPECT_EQ(c.refcount ? static_cast<int>(refcount_read(&r)) : atomic_read(&a), c.left);
	EXPECT_EQ(owner_of(&m), c.locked ? task_bits(current) : 0UL);
	if (locked)
		mutex_unlock(&m);
}

namespace {

constexpr int stress_tasks = 4;
constexpr int stress_rounds = 200;

struct stress {
	struct mutex lock;
	int counter;
	int inside;
	int overlap;
};

/* Read, give the CPU away, write back: any second task inside loses an update. */
void stress_fn(void *arg)
{
	auto *s = static_cast<struct stress *>(arg);
	for (int i = 0; i < stress_rounds; i++) {
		mutex_lock(&s->lock);
		if (s->inside++)
			s->overlap++;
		int v = s->counter;
		scheduler_tick();
		cond_resched();
		s->counter = v + 1;
		s->inside--;
		mutex_unlock(&s->lock);
		if (i % 3 == 0) {
			scheduler_tick();
			cond_resched();
		}
	}
}

} // namespace

KTEST(mutex, contending_sleepers_lose_no_update)
{
	struct stress s = { .lock = __MUTEX_INITIALIZER(s.lock) };
	struct task_struct *p[stress_tasks];
	for (auto &task : p) {
		task = ktask_create(stress_fn, &s, "ktest-mstress", 0);
		ASSERT_TRUE(task != nullptr);
	}
	for (auto *task : p)
		ktask_start(task);
	unsigned long slept = 0;
	bool all = true;
	for (auto *task : p) {
		all &= ktask_wait_dead(task, 10000);
		slept += task->nvcsw; // only the mutex puts these tasks to sleep
	}
	ASSERT_TRUE(all);
	EXPECT_EQ(s.counter, stress_tasks * stress_rounds);
	EXPECT_EQ(s.overlap, 0);
	EXPECT_GE(slept, 1UL);
	EXPECT_EQ(owner_of(&s.lock), 0UL);
	EXPECT_TRUE(list_empty(&s.lock.wait_list));
	for (auto *task : p)
		ktask_free(task);
}

namespace {

/*
 * What the holder sees on four CPUs: another locker spinning on it (the
 * spin queue is not empty) while it runs, and sleepers (the waiters
 * flag) while it sleeps holding the lock. Sleeping goes on only until
 * a sleeper has been seen.
 */
struct cpu_stress {
	struct lock_stress run;
	struct mutex lock;
	unsigned long counter;
	int inside;
	int overlap;
	unsigned long seen_spinner;
	unsigned long seen_waiters;

	bool round(unsigned int, unsigned long round)
	{
		mutex_lock(&lock);
		if (inside++)
			overlap++;
		unsigned long v = counter;
		bool spinner = false;
		if (!seen_waiters && round % 16 == 15)
			schedule_timeout_uninterruptible(1); // off the CPU: the others must sleep
		else
			for (int i = 0; i < 100 && !spinner; i++) {
				cpu_relax();
				spinner = atomic_read(&lock.osq.tail) != OSQ_UNLOCKED_VAL;
			}
		seen_spinner += spinner;
		if (owner_of(&lock) & MUTEX_FLAG_WAITERS)
			seen_waiters++;
		counter = v + 1;
		inside--;
		mutex_unlock(&lock);
		return true;
	}
	bool seen_all() const { return READ_ONCE(seen_spinner) && READ_ONCE(seen_waiters); }
} cpu_stress;

} // namespace

KTEST(mutex, lockers_on_four_cpus_spin_sleep_and_lose_no_update)
{
	struct cpu_stress *s = &cpu_stress;
	memset(s, 0, sizeof(*s));
	mutex_init(&s->lock);
	if (!lock_stress_run<cpu_stress>(t, 500))
		return;

	EXPECT_EQ(s->counter, s->run.total());
	EXPECT_EQ(s->overlap, 0);
	EXPECT_LT(0UL, s->seen_spinner);
	EXPECT_LT(0UL, s->seen_waiters);
	EXPECT_LT(local_clock(), s->run.deadline);
	EXPECT_EQ(owner_of(&s->lock), 0UL);
	EXPECT_TRUE(list_empty(&s->lock.wait_list));
	EXPECT_EQ(atomic_read(&s->lock.osq.tail), OSQ_UNLOCKED_VAL);
}
