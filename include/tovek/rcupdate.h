/*
 * Read-copy update: readers walk pointer structures without locks;
 * writers publish with release stores and free only after every reader
 * that could see the old version has finished (a grace period).
 *
 * A read-side critical section is any stretch of kernel code that does
 * not reschedule: the kernel is never preempted, so once every CPU has
 * passed a context switch, idle, user mode or an explicit report, no
 * reader from before can remain. rcu_read_lock and rcu_read_unlock only
 * keep the compiler from moving the section's accesses out; a reader
 * must not sleep or call cond_resched.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/completion.h>
#include <tovek/types.h>

typedef void (*rcu_callback_t)(struct callback_head *head);
typedef void (*call_rcu_func_t)(struct callback_head *head, rcu_callback_t func);

/* A waiter's own callback and completion, on its stack. */
struct rcu_synchronize {
	struct callback_head head;
	struct completion completion;
};

extern "C" {
/* Runs func(head) once a full grace period has passed. */
void call_rcu(struct callback_head *head, rcu_callback_t func);
/* Waits until every callback queued so far has run. */
void rcu_barrier(void);

/* Returns once every reader that started before the call has finished (may sleep). */
void synchronize_rcu(void);
void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array,
		   struct rcu_synchronize *rs_array);
void wakeme_after_rcu(struct callback_head *head);

/* Polling: a cookie names the grace period after which the caller's past is safe. */
unsigned long get_state_synchronize_rcu(void);
unsigned long start_poll_synchronize_rcu(void);
bool poll_state_synchronize_rcu(unsigned long oldstate);
void cond_synchronize_rcu(unsigned long oldstate);

bool rcu_gp_is_normal(void);
bool rcu_gp_is_expedited(void);
void rcu_expedite_gp(void);
void rcu_unexpedite_gp(void);
bool rcu_inkernel_boot_has_ended(void);
void rcu_end_inkernel_boot(void);
int rcu_set_runtime_mode(void);

void rcu_test_sync_prims(void);
void rcu_early_boot_tests(void);
void exit_rcu(void);
}

/* Waits for one grace period of each distinct flavour given. */
#define synchronize_rcu_mult(...)                                                  \
	do {                                                                       \
		call_rcu_func_t __crcu_array[] = { __VA_ARGS__ };                  \
		struct rcu_synchronize __rs_array[ARRAY_SIZE(__crcu_array)];       \
		__wait_rcu_gp(false, ARRAY_SIZE(__crcu_array), __crcu_array, __rs_array); \
	} while (0)

static inline void rcu_read_lock(void)
{
	barrier();
}

static inline void rcu_read_unlock(void)
{
	barrier();
}

#define rcu_read_lock_held() true

/* Dependent loads through the pointer are ordered after it. */
#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_dereference_check(p, c) READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p) READ_ONCE(p)

/* The pointed-to object is complete before the pointer to it is seen. */
#define rcu_assign_pointer(p, v) smp_store_release(&(p), (v))
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

/*
 * Frees a kmalloc'ed object after a grace period through the
 * callback_head embedded in it as member field.
 * PENDING(kfree-rcu): batching many frees into one callback (kfree_rcu batching);
 * each object is one callback for now.
 */
extern "C" void kfree(const void *objp);
template <unsigned long Offset>
static void kfree_rcu_callback(struct callback_head *head)
{
	kfree(reinterpret_cast<char *>(head) - Offset);
}
#define kfree_rcu(ptr, field)                                                           \
	call_rcu(&(ptr)->field,                                                         \
		 kfree_rcu_callback<__builtin_offsetof(__typeof__(*(ptr)), field)>)
