/* Attributes and small helpers every kernel file may use. */
#pragma once

#include <tovek/types.h>

#define __section(s) __attribute__((section(s)))
#define __used __attribute__((used))
#define __aligned(x) __attribute__((aligned(x)))
#define __noreturn __attribute__((noreturn))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __weak __attribute__((weak))
#define __always_inline inline __attribute__((always_inline))
#define noinline __attribute__((noinline))
#define __maybe_unused __attribute__((unused))

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define barrier() asm volatile("" : : : "memory")

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, v) (*(volatile __typeof__(x) *)&(x) = (v))

/* container_of checks that the member really has the pointer's type. */
#define container_of(ptr, type, member) ({                                          \
	static_assert(__is_same(__typeof__(*(ptr)), __typeof__(((type *)0)->member)),  \
		      "pointer type does not match member type");                    \
	(type *)((char *)(ptr) - __builtin_offsetof(type, member)); })

#define ALIGN(x, a) (((x) + ((a) - 1)) & ~((__typeof__(x))(a) - 1))
#define ALIGN_DOWN(x, a) ((x) & ~((__typeof__(x))(a) - 1))
#define IS_ALIGNED(x, a) (((x) & ((__typeof__(x))(a) - 1)) == 0)
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))

#define min(a, b) ((a) < (b) ? (a) : (b))
#define max(a, b) ((a) > (b) ? (a) : (b))

/*
 * Lock rules the compiler checks (clang's thread-safety analysis, under
 * -Wthread-safety -Werror). A lock type is a capability; a primitive says
 * what it acquires or releases; a field says which lock guards it; a
 * function that expects its caller to hold a lock, or that returns with one
 * taken or dropped, says so in its declaration, where callers look.
 */
#define __capability(kind) __attribute__((capability(kind)))
#define __scoped_capability __attribute__((scoped_lockable))
#define __acquires(...) __attribute__((acquire_capability(__VA_ARGS__)))
#define __acquires_shared(...) __attribute__((acquire_shared_capability(__VA_ARGS__)))
#define __releases(...) __attribute__((release_capability(__VA_ARGS__)))
#define __releases_shared(...) __attribute__((release_shared_capability(__VA_ARGS__)))
/* A scoped guard's destructor: releases whatever its constructor took, shared or not. */
#define __releases_scope() __attribute__((release_generic_capability()))
/* Takes the lock only when the function returns `ok` (true, or 0 for "0 on success"). */
#define __cond_acquires(ok, ...) __attribute__((try_acquire_capability(ok, __VA_ARGS__)))
#define __cond_acquires_shared(ok, ...) __attribute__((try_acquire_shared_capability(ok, __VA_ARGS__)))
#define __must_hold(...) __attribute__((requires_capability(__VA_ARGS__)))
#define __must_hold_shared(...) __attribute__((requires_shared_capability(__VA_ARGS__)))
#define __must_not_hold(...) __attribute__((locks_excluded(__VA_ARGS__)))
/* A run-time check that the lock is held; afterwards the analysis assumes it. */
#define __asserts_held(...) __attribute__((assert_capability(__VA_ARGS__)))
#define __asserts_held_shared(...) __attribute__((assert_shared_capability(__VA_ARGS__)))
#define __returns_lock(x) __attribute__((lock_returned(x)))
#define __guarded_by(x) __attribute__((guarded_by(x)))
#define __pt_guarded_by(x) __attribute__((pt_guarded_by(x)))
/*
 * Turns the analysis off for one function. The reason is an argument so
 * that no opt-out goes without one: __no_lock_check("runs before the
 * second CPU starts").
 */
#define __no_lock_check(why) __attribute__((no_thread_safety_analysis))

/*
 * A deliberate read of a lock-guarded field without its lock: the value may
 * be stale by the time it is used, and the caller has said why that is
 * fine. Every such peek is one grep away.
 */
extern "C++" {
template <typename T>
__no_lock_check("the caller reads without the lock on purpose")
static __always_inline T __racy_read(const T *p)
{
	return READ_ONCE(*p);
}
}
#define racy_read(x) __racy_read(&(x))
