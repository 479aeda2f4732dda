/*
 * Run a function exactly once system-wide from a call site: the first
 * caller runs it under a global lock, later callers find the site's flag
 * set, and the site's key is then turned off so they stop calling in.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/jump_label.h>
#include <tovek/spinlock_types.h>
#include <tovek/workqueue.h>

/*
 * The record that turns a completed site's key off, from the system
 * workqueue (patching code may sleep); its worker frees it.
 */
struct once_work {
	struct work_struct work;
	struct static_key_true *key;
};

extern "C" {
/* Every site's function runs under this lock, with interrupts masked. */
extern spinlock_t once_lock;
/* True for the first caller, which comes back holding once_lock; false once the site has run. */
bool __do_once_start(bool *done, unsigned long *flags) __cond_acquires(true, once_lock);
void __do_once_done(bool *done, struct static_key_true *once_key, unsigned long *flags) __releases(once_lock);
void once_deferred(struct work_struct *w);
}

#define DO_ONCE(func, ...) ({                                                   \
	bool ___ret = false;                                                    \
	/* Not in .data.once: clearing warn-once flags must not rerun it. */ \
	static bool ___done = false;                                            \
	static struct static_key_true ___once_key = STATIC_KEY_TRUE_INIT;       \
	if (static_branch_unlikely(&___once_key)) {                             \
		unsigned long ___flags;                                         \
		___ret = __do_once_start(&___done, &___flags);                  \
		if (unlikely(___ret)) {                                         \
			func(__VA_ARGS__);                                      \
			__do_once_done(&___done, &___once_key, &___flags);      \
		}                                                               \
	}                                                                       \
	___ret;                                                                 \
})
