/*
 * Counting semaphores: units are counted, sleepers are served in arrival
 * order by a hand-over that no later task can steal, a signal or a
 * time-out ends a wait with the waiter unlinked, and `up` works from an
 * interrupt.
 */
#include <tovek/atomic.h>
#include <tovek/errno.h>
#include <tovek/jiffies.h>
#include <tovek/ktest.h>
#include <tovek/ktest_wait.h>
#include <tovek/semaphore.h>
#include <tovek/signal.h>
#include <tovek/timer.h>
#include "lock_task.h"

KTEST(semaphore, units_are_counted)
	__no_lock_check("holds two units at once and checks the trylocks' results through EXPECT")
{
	struct semaphore sem;
	sema_init(&sem, 2);

	EXPECT_EQ(down_trylock(&sem), 0);
	down(&sem);
	EXPECT_EQ(sem.count, 0u);
	EXPECT_EQ(down_trylock(&sem), 1);  // none free: 1, unlike the other trylocks
	EXPECT_EQ(sem.count, 0u);
	up(&sem);
	EXPECT_EQ(down_interruptible(&sem), 0);
	up(&sem);
	EXPECT_EQ(down_killable(&sem), 0);
	up(&sem);
	up(&sem);
	EXPECT_EQ(sem.count, 2u);
	EXPECT_TRUE(list_empty(&sem.wait_list));
}

KTEST(semaphore, timeout_on_a_zero_count)
{
	struct semaphore sem;
	sema_init(&sem, 0);

	// A zero time-out fails at once, without sleeping.
	unsigned long switches = current->nvcsw;
	EXPECT_EQ(down_timeout(&sem, 0), -ETIME);
	EXPECT_EQ(current->nvcsw, switches);
	EXPECT_TRUE(list_empty(&sem.wait_list));

	unsigned long start = jiffies;
	EXPECT_EQ(down_timeout(&sem, 2), -ETIME);
	EXPECT_GE(static_cast<long>(jiffies - start), 2L);
	EXPECT_TRUE(list_empty(&sem.wait_list));
	EXPECT_EQ(racy_read(sem.count), 0u);
}

namespace {

struct timed_up {
	struct timer_list timer;
	struct semaphore sem;
} tu;

void up_from_timer(struct timer_list *timer)
	__no_lock_check("gives the test task a unit it never took: a semaphore has no owner")
{
	up(&from_timer(&tu, timer, timer)->sem);
}

} // namespace

KTEST(semaphore, up_from_an_interrupt_ends_a_wait)
{
	sema_init(&tu.sem, 0);
	timer_setup(&tu.timer, up_from_timer, 0);
	mod_timer(&tu.timer, jiffies + 2);
	EXPECT_EQ(down_timeout(&tu.sem, 60 * HZ), 0);
	timer_delete_sync(&tu.timer);
	EXPECT_EQ(racy_read(tu.sem.count), 0u);
	EXPECT_TRUE(list_empty(&tu.sem.wait_list));
}

namespace {

struct {
	struct semaphore sem;
	struct lock_order order;
} so;

int got_through(void)
{
	return atomic_read(&so.order.next);
}

} // namespace

/* Each up hands its unit to the longest sleeper: the count stays 0 and a trylock finds nothing. */
KTEST(semaphore, up_hands_a_unit_to_the_first_waiter)
	__no_lock_check("each up hands a unit to a waiting task: the test releases what it never took")
{
	struct lock_task tasks[] = {
		{ .op = OP_DOWN, .lock = &so.sem, .order = &so.order, .id = 1 },
		{ .op = OP_DOWN_INTERRUPTIBLE, .lock = &so.sem, .order = &so.order, .id = 2 },
		{ .op = OP_DOWN_KILLABLE, .lock = &so.sem, .order = &so.order, .id = 3 },
	};
	memset(&so, 0, sizeof(so));
	sema_init(&so.sem, 0);
	for (auto &st : tasks)
		ASSERT_TRUE(lock_task_start_and_block(&st));

	for (int n = 1; n <= 3; n++) {
		up(&so.sem);
		EXPECT_EQ(so.sem.count, 0u);
		EXPECT_EQ(down_trylock(&so.sem), 1);
		EXPECT_TRUE(ktest_wait_until([n] { return got_through() == n; }, 2000));
		EXPECT_EQ(so.order.seen[n - 1], n);
	}
	for (auto &st : tasks) {
		EXPECT_TRUE(lock_task_finish(&st));
		EXPECT_EQ(st.result, 0);
	}
	EXPECT_TRUE(list_empty(&so.sem.wait_list));
	EXPECT_EQ(so.sem.count, 0u);
}

namespace {

struct signal_case {
	const char *name;
	enum lock_op op;
	int sig;
	int result;  // 1: still waiting
};

const signal_case signal_cases[] = {
	{ "interruptible_ends_on_a_signal", OP_DOWN_INTERRUPTIBLE, SIGUSR1, -EINTR },
	{ "killable_ignores_a_signal", OP_DOWN_KILLABLE, SIGUSR1, 1 },
	{ "killable_ends_on_a_kill", OP_DOWN_KILLABLE, SIGKILL, -EINTR },
	{ "uninterruptible_ignores_a_kill", OP_DOWN, SIGKILL, 1 },
};

} // namespace

/* A wait a signal ends leaves the queue; one it does not end still gets the next unit. */
KTEST_TABLE(semaphore, signal_during_a_wait, signal_cases, c)
	__no_lock_check("the up hands a unit to the waiting task: the test releases what it never took")
{
	struct lock_task st = { .op = c.op, .lock = &so.sem, .order = &so.order, .id = 1 };
	memset(&so, 0, sizeof(so));
	sema_init(&so.sem, 0);
	ASSERT_TRUE(lock_task_start_and_block(&st));

	send_sig(c.sig, st.task, 1);
	if (c.result == 1) {
		EXPECT_TRUE(ktask_wait_asleep(st.task, 200));
		EXPECT_FALSE(list_empty(&so.sem.wait_list));
		up(&so.sem);
	}
	ASSERT_TRUE(lock_task_finish(&st));
	EXPECT_EQ(st.result, c.result == 1 ? 0 : c.result);
	EXPECT_TRUE(list_empty(&so.sem.wait_list));
	EXPECT_EQ(so.sem.count, 0u);
	EXPECT_EQ(got_through(), c.result == 1 ? 1 : 0);
}
