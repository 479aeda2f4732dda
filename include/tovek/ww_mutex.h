/*
 * Wound/wait mutexes: code that takes several of one class in any order
 * does so under an acquire context stamped from the class's counter.
 * When two contexts meet, the younger (larger stamp) backs off with
 * -EDEADLK, drops everything it holds and starts again, so no order is
 * needed and nobody deadlocks. Wait-die classes make a younger context
 * die as soon as it would wait for an older one; wound-wait classes let
 * an older context mark (wound) a younger holder, which backs off at its
 * next wait.
 */
#pragma once

#include <tovek/mutex.h>

struct ww_class {
	atomic_long_t stamp; // contexts of the class take their stamps from here
	const char *acquire_name;
	const char *mutex_name;
	unsigned int is_wait_die;
};

struct ww_acquire_ctx {
	struct task_struct *task;
	unsigned long stamp;    // smaller is older; compared modulo wrap-around
	unsigned int acquired;  // ww_mutexes held through this context
	unsigned short wounded; // an older context needs one of them: back off
	unsigned short is_wait_die;
};

struct ww_mutex {
	struct mutex base;
	struct ww_acquire_ctx *ctx; // the holding context; null when free or held without one
};

#define __WW_CLASS_INITIALIZER(ww_class, wait_die) \
	{ .stamp = ATOMIC_LONG_INIT(0), .acquire_name = #ww_class "_acquire", \
	  .mutex_name = #ww_class "_mutex", .is_wait_die = (wait_die) }
#define DEFINE_WW_CLASS(classname) struct ww_class classname = __WW_CLASS_INITIALIZER(classname, 0)
#define DEFINE_WD_CLASS(classname) struct ww_class classname = __WW_CLASS_INITIALIZER(classname, 1)

static inline void ww_mutex_init(struct ww_mutex *lock, struct ww_class *ww_class)
{
	__mutex_init(&lock->base, ww_class->mutex_name, nullptr);
	lock->ctx = nullptr;
}

/* A new context is younger than every earlier one of its class. */
static inline void ww_acquire_init(struct ww_acquire_ctx *ctx, struct ww_class *ww_class)
{
	ctx->task = current;
	ctx->stamp = static_cast<unsigned long>(atomic_long_inc_return(&ww_class->stamp));
	ctx->acquired = 0;
	ctx->wounded = 0;
	ctx->is_wait_die = static_cast<unsigned short>(ww_class->is_wait_die);
}

/* The lock the analysis tracks is the embedded mutex: fields say __guarded_by(x.base). */
extern "C" {
/* 0 when held; -EALREADY if ctx holds it already; -EDEADLK: release all of ctx's and retry. */
[[nodiscard]] int ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx) __cond_acquires(0, &lock->base);
/* As ww_mutex_lock, or -EINTR on a signal. */
[[nodiscard]] int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
	__cond_acquires(0, &lock->base);
int ww_mutex_trylock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx) __cond_acquires(true, &lock->base);
void ww_mutex_unlock(struct ww_mutex *lock) __releases(&lock->base);
int __ww_mutex_lock_slowpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
int __ww_mutex_lock_interruptible_slowpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
}
