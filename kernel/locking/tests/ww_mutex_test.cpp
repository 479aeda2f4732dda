/*
 * Wound/wait mutexes: a context that already holds the lock, a wait-die
 * context that must die instead of waiting behind an older one (at once,
 * or woken when the older one queues ahead of it), and a wound-wait
 * holder wounded by an older context, which backs off at its next wait
 * and lets the older one through.
 */
#include <tovek/completion.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include "lock_task.h"

KTEST(ww_mutex, same_context_gets_ealready)
	__no_lock_check("the lock calls' results are checked by ASSERT and EXPECT, which the analysis cannot follow")
{
	DEFINE_WW_CLASS(cls);
	struct ww_mutex a;
	struct ww_acquire_ctx ctx;
	ww_mutex_init(&a, &cls);
	ww_acquire_init(&ctx, &cls);

	ASSERT_EQ(ww_mutex_lock(&a, &ctx), 0);
	EXPECT_EQ(a.ctx, &ctx);
	EXPECT_EQ(ww_mutex_lock(&a, &ctx), -EALREADY);
	EXPECT_EQ(ww_mutex_lock_interruptible(&a, &ctx), -EALREADY);
	EXPECT_EQ(ww_mutex_trylock(&a, &ctx), 0);
	EXPECT_EQ(ctx.acquired, 1u);
	ww_mutex_unlock(&a);
	EXPECT_EQ(ctx.acquired, 0u);
	EXPECT_TRUE(a.ctx == nullptr);
	EXPECT_FALSE(mutex_is_locked(&a.base));

	EXPECT_EQ(ww_mutex_trylock(&a, &ctx), 1);
	EXPECT_EQ(ctx.acquired, 1u);
	ww_mutex_unlock(&a);
}

/* Stamps are compared modulo wrap-around: a context after the wrap is still the younger. */
KTEST(ww_mutex, contexts_age_by_stamp_across_the_wrap)
	__no_lock_check("the lock calls' results are checked by ASSERT and EXPECT, which the analysis cannot follow")
{
	DEFINE_WD_CLASS(cls);
	atomic_long_set(&cls.stamp, -2); // the next stamps are ~0UL, then 0
	struct ww_acquire_ctx old_ctx, young_ctx;
	ww_acquire_init(&old_ctx, &cls);
	ww_acquire_init(&young_ctx, &cls);
	EXPECT_EQ(old_ctx.stamp, ~0UL);
	EXPECT_EQ(young_ctx.stamp, 0UL);
	EXPECT_EQ(young_ctx.is_wait_die, 1);

	// The younger context holds b and needs a, for which the older one
	// already waits: it must die rather than wait.
	struct ww_mutex a, b;
	ww_mutex_init(&a, &cls);
	ww_mutex_init(&b, &cls);
	struct mutex_waiter older = { .task = current, .ww_ctx = &old_ctx };
	ASSERT_EQ(ww_mutex_lock(&a, nullptr), 0);
	list_add_tail(&older.list, &a.base.wait_list); // stands in for a sleeping older task
	atomic_long_or(MUTEX_FLAG_WAITERS, &a.base.owner);
	ASSERT_EQ(ww_mutex_lock(&b, &young_ctx), 0);

	EXPECT_EQ(ww_mutex_lock(&a, &young_ctx), -EDEADLK);
	EXPECT_TRUE(list_is_singular(&a.base.wait_list)); // it never queued
	EXPECT_EQ(young_ctx.acquired, 1u);

	// Backing off: holding nothing, it would wait; try again later.
	ww_mutex_unlock(&b);
	EXPECT_EQ(young_ctx.acquired, 0u);
	list_del(&older.list);
	atomic_long_andnot(MUTEX_FLAGS, &a.base.owner);
	ww_mutex_unlock(&a);
	EXPECT_EQ(ww_mutex_lock(&a, &young_ctx), 0);
	ww_mutex_unlock(&a);
}

namespace {

struct ww_task {
	struct ww_mutex *first, *second;
	struct ww_acquire_ctx *ctx;
	struct completion *go; // taken the first lock: wait here before the second
	int first_result, second_result;
};

void ww_task_fn(void *arg)
{
	auto *w = static_cast<struct ww_task *>(arg);
	int err = ww_mutex_lock(w->first, w->ctx);
	w->first_result = err;
	if (err)
		return;
	if (w->go)
		wait_for_completion(w->go);
	if (w->second) {
		int second_err = ww_mutex_lock(w->second, w->ctx);
		w->second_result = second_err;
		if (second_err == 0)
			ww_mutex_unlock(w->second);
	}
	ww_mutex_unlock(w->first);
}

} // namespace

/*
 * Wound-wait: the older context blocks on a mutex held by the younger
 * and wounds it; the younger's next blocking lock returns -EDEADLK, and
 * once it releases what it holds the older one gets the lock.
 */
KTEST(ww_mutex, wounded_holder_backs_off_for_the_older_context)
	__no_lock_check("the lock's result is checked by ASSERT; a failed ASSERT ends the case holding n")
{
	DEFINE_WW_CLASS(cls);
	struct ww_mutex l, m, n;
	struct ww_acquire_ctx old_ctx, young_ctx;
	DECLARE_COMPLETION(go);
	ww_mutex_init(&l, &cls);
	ww_mutex_init(&m, &cls);
	ww_mutex_init(&n, &cls);
	ww_acquire_init(&old_ctx, &cls);
	ww_acquire_init(&young_ctx, &cls);

	struct ww_task young = { .first = &l, .second = &n, .ctx = &young_ctx, .go = &go,
				 .first_result = 1, .second_result = 1 };
	struct ww_task old = { .first = &m, .second = &l, .ctx = &old_ctx, .go = nullptr,
			       .first_result = 1, .second_result = 1 };
	ASSERT_EQ(ww_mutex_lock(&n, nullptr), 0); // the young one will block on n

	struct task_struct *py = ktask_create(ww_task_fn, &young, "ktest-young", 0);
	struct task_struct *po = ktask_create(ww_task_fn, &old, "ktest-old", 0);
	ASSERT_TRUE(py && po);
	ktask_start(py);
	ASSERT_TRUE(ktask_wait_asleep(py, 2000)); // holds l, waits for go
	EXPECT_EQ(young.first_result, 0);
	ktask_start(po);
	ASSERT_TRUE(ktask_wait_asleep(po, 2000)); // holds m, sleeps on l
	EXPECT_EQ(old.first_result, 0);
	EXPECT_EQ(young_ctx.wounded, 1);
	EXPECT_EQ(old_ctx.wounded, 0);

	complete(&go);
	EXPECT_TRUE(ktask_wait_dead(py, 2000));
	EXPECT_TRUE(ktask_wait_dead(po, 2000));
	EXPECT_EQ(young.second_result, -EDEADLK);
	EXPECT_EQ(old.second_result, 0);
	EXPECT_EQ(young_ctx.acquired, 0u);
	EXPECT_EQ(old_ctx.acquired, 0u);
	EXPECT_TRUE(list_empty(&n.base.wait_list));
	ww_mutex_unlock(&n);
	EXPECT_FALSE(mutex_is_locked(&l.base));
	ktask_free(py);
	ktask_free(po);
}

/*
 * Wait-die: a younger context that holds something and sleeps on a lock
 * is woken to die when an older context queues ahead of it; the older
 * one gets the lock next.
 */
KTEST(ww_mutex, sleeping_younger_context_dies_when_an_older_one_queues)
	__no_lock_check("the lock's result is checked by ASSERT; a failed ASSERT ends the case holding l")
{
	DEFINE_WD_CLASS(cls);
	struct ww_mutex l, m;
	struct ww_acquire_ctx old_ctx, young_ctx;
	ww_mutex_init(&l, &cls);
	ww_mutex_init(&m, &cls);
	ww_acquire_init(&old_ctx, &cls);
	ww_acquire_init(&young_ctx, &cls);

	struct ww_task young = { .first = &m, .second = &l, .ctx = &young_ctx, .go = nullptr,
				 .first_result = 1, .second_result = 1 };
	struct ww_task old = { .first = &l, .second = nullptr, .ctx = &old_ctx, .go = nullptr,
			       .first_result = 1, .second_result = 1 };
	ASSERT_EQ(ww_mutex_lock(&l, nullptr), 0);

	struct task_struct *py = ktask_create(ww_task_fn, &young, "ktest-young", 0);
	struct task_struct *po = ktask_create(ww_task_fn, &old, "ktest-old", 0);
	ASSERT_TRUE(py && po);
	ktask_start(py);
	ASSERT_TRUE(ktask_wait_asleep(py, 2000)); // holds m, waits for l: nobody older is in the way
	EXPECT_EQ(young.second_result, 1);
	ktask_start(po);
	EXPECT_TRUE(ktask_wait_dead(py, 2000)); // woken to die, it let m go
	EXPECT_EQ(young.second_result, -EDEADLK);
	EXPECT_EQ(young_ctx.acquired, 0u);
	ASSERT_TRUE(ktask_wait_asleep(po, 2000));
	EXPECT_TRUE(list_is_singular(&l.base.wait_list));

	ww_mutex_unlock(&l);
	EXPECT_TRUE(ktask_wait_dead(po, 2000));
	EXPECT_EQ(old.first_result, 0);
	EXPECT_EQ(old_ctx.acquired, 0u);
	EXPECT_FALSE(mutex_is_locked(&l.base));
	EXPECT_FALSE(mutex_is_locked(&m.base));
	ktask_free(py);
	ktask_free(po);
}
