/*
 * Per-CPU reference counts: initialisation, the mode switches and their
 * grace-period completion, kill, resurrect and exit. Get and put are
 * inline in the header.
 *
 * A switch to atomic mode sets the atomic bit at once, so new gets and
 * puts go to count; a grace period later no CPU can still be adding to
 * its slot, and the callback folds the slots into count, removing the
 * bias. Until then confirm_switch is non-null and any other switch of the
 * same ref waits on percpu_ref_switch_waitq.
 */
#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/percpu-refcount.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/wait.h>

extern "C" {
DEFINE_SPINLOCK(percpu_ref_switch_lock);
}
static DECLARE_WAIT_QUEUE_HEAD(percpu_ref_switch_waitq);

/* The per-CPU array, or null once it is freed. */
static unsigned long *percpu_count_ptr(struct percpu_ref *ref)
{
	return reinterpret_cast<unsigned long *>(READ_ONCE(ref->percpu_count_ptr) & ~__PERCPU_REF_ATOMIC_DEAD);
}

/* The ref is not yet visible to anyone but its owner. */
__no_lock_check("the ref is not yet visible to other CPUs")
static void percpu_ref_setup(struct percpu_ref *ref, unsigned long word, long count, bool force_atomic,
			     bool allow_reinit, percpu_ref_func_t *release)
{
	atomic_long_set(&ref->count, count);
	ref->percpu_count_ptr = word;
	ref->release = release;
	ref->confirm_switch = nullptr;
	ref->force_atomic = force_atomic;
	ref->allow_reinit = allow_reinit;
}

extern "C" int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags,
			       gfp_t gfp)
{
	// The array's low bits carry the mode.
	constexpr size_t align = max(1UL << __PERCPU_REF_FLAG_BITS, alignof(unsigned long));
	auto word = reinterpret_cast<unsigned long>(__alloc_percpu_gfp(sizeof(unsigned long), align, gfp));
	if (!word) {
		// Unusable, but harmless: it looks exited, and a get cannot reach a missing array.
		percpu_ref_setup(ref, __PERCPU_REF_ATOMIC_DEAD, 0, false, false, release);
		return -ENOMEM;
	}

	bool force_atomic = flags & PERCPU_REF_INIT_ATOMIC;
	bool allow_reinit = flags & PERCPU_REF_ALLOW_REINIT;
	unsigned long start = 0;
	if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
		// It starts atomic, so going per-CPU later must find the array.
		word |= __PERCPU_REF_ATOMIC;
		allow_reinit = true;
	} else {
		start += PERCPU_COUNT_BIAS;
	}
	if (flags & PERCPU_REF_INIT_DEAD)
		word |= __PERCPU_REF_DEAD;
	else
		start++; // the initial reference
	percpu_ref_setup(ref, word, static_cast<long>(start), force_atomic, allow_reinit, release);
	return 0;
}

extern "C" void percpu_ref_exit(struct percpu_ref *ref)
{
	unsigned long *slots = percpu_count_ptr(ref);
	if (!slots)
		return;
	// The owner exits a ref nobody else uses: a switch still in flight is its bug.
	WARN_ON_ONCE(racy_read(ref->confirm_switch));
	free_percpu(slots);
	WRITE_ONCE(ref->percpu_count_ptr, __PERCPU_REF_ATOMIC_DEAD);
}

extern "C" void percpu_ref_noop_confirm_switch(struct percpu_ref *)
{
}

/* Confirms the switch that the grace period ended and wakes whoever waits for it. */
static void percpu_ref_call_confirm(struct percpu_ref *ref)
{
	// Nobody but this callback changes confirm_switch while it is non-null.
	percpu_ref_func_t *confirm = racy_read(ref->confirm_switch);
	confirm(ref);

	unsigned long *freed = nullptr;
	{
		spin_irqsave_guard g(&percpu_ref_switch_lock);
		ref->confirm_switch = nullptr;
		// A killed ref that may not be revived never needs its slots again.
		// One that is merely held atomic keeps them: switching it back must
		// find them, to warn and stay atomic.
		if (!ref->allow_reinit && (ref->percpu_count_ptr & __PERCPU_REF_DEAD)) {
			freed = percpu_count_ptr(ref);
			WRITE_ONCE(ref->percpu_count_ptr, __PERCPU_REF_ATOMIC_DEAD);
		}
	}
	wake_up_all(&percpu_ref_switch_waitq);
	free_percpu(freed);

	// The reference the switch took to keep the ref alive until now.
	percpu_ref_put(ref);
}

extern "C" void percpu_ref_switch_to_atomic_rcu(struct callback_head *rcu)
{
	struct percpu_ref *ref = container_of(rcu, struct percpu_ref, rcu);
	unsigned long *slots = percpu_count_ptr(ref);
	unsigned long sum = 0;
	unsigned int cpu;

	// Each slot alone may have wrapped (a reference taken on one CPU and
	// dropped on another); the sum over all of them does not. An owner that
	// exited the ref mid-switch has left nothing to sum.
	if (slots)
		for_each_possible_cpu(cpu)
			sum += READ_ONCE(*per_cpu_ptr(slots, cpu));

	pr_debug("%s: global %ld percpu %ld\n", __func__, atomic_long_read(&ref->count), static_cast<long>(sum));
	atomic_long_add(static_cast<long>(sum - PERCPU_COUNT_BIAS), &ref->count);
	long count = atomic_long_read(&ref->count);
	WARN_ONCE(count <= 0, "percpu ref (%ps) <= 0 (%ld) after switching to atomic",
		  reinterpret_cast<void *>(ref->release), count);
	percpu_ref_call_confirm(ref);
}

static void __percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
	__must_hold(percpu_ref_switch_lock)
{
	if (ref->percpu_count_ptr & __PERCPU_REF_ATOMIC) {
		if (confirm_switch)
			confirm_switch(ref);
		return;
	}

	// From here on gets and puts go to count.
	WRITE_ONCE(ref->percpu_count_ptr, ref->percpu_count_ptr | __PERCPU_REF_ATOMIC);
	ref->confirm_switch = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;
	// Keeps the ref alive until the slots are folded in; dropped by the callback.
	percpu_ref_get(ref);
	call_rcu(&ref->rcu, percpu_ref_switch_to_atomic_rcu);
}

static void __percpu_ref_switch_to_percpu(struct percpu_ref *ref) __must_hold(percpu_ref_switch_lock)
{
	unsigned long *slots = percpu_count_ptr(ref);
	unsigned int cpu;

	BUG_ON(!slots);
	if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC))
		return;
	if (WARN_ON_ONCE(!ref->allow_reinit))
		return;

	// The bias first, so that puts on count cannot reach zero meanwhile.
	atomic_long_add(static_cast<long>(PERCPU_COUNT_BIAS), &ref->count);
	// No CPU adds to a slot in atomic mode: the grace period of the last
	// switch to atomic has passed.
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(slots, cpu) = 0;
	// The zeroed slots are visible before any CPU sees per-CPU mode.
	smp_store_release(&ref->percpu_count_ptr, ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC);
}

/*
 * Sleeps until no switch of the ref is in flight. The lock is dropped,
 * interrupts on, while asleep; the callback clears confirm_switch under
 * the lock, so the test and the queueing cannot miss its wake-up.
 */
static void percpu_ref_wait_for_switch(struct percpu_ref *ref) __must_hold(percpu_ref_switch_lock)
{
	while (ref->confirm_switch) {
		struct wait_queue_entry wait;
		init_wait_entry(&wait, 0);
		prepare_to_wait_event(&percpu_ref_switch_waitq, &wait, TSTATE_UNINTERRUPTIBLE);
		spin_unlock_irq(&percpu_ref_switch_lock);
		schedule();
		spin_lock_irq(&percpu_ref_switch_lock);
		finish_wait(&percpu_ref_switch_waitq, &wait);
	}
}

static void __percpu_ref_switch_mode(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
	__must_hold(percpu_ref_switch_lock)
{
	percpu_ref_wait_for_switch(ref);
	if (ref->force_atomic || (ref->percpu_count_ptr & __PERCPU_REF_DEAD))
		__percpu_ref_switch_to_atomic(ref, confirm_switch);
	else
		__percpu_ref_switch_to_percpu(ref);
}

extern "C" void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	spin_irqsave_guard g(&percpu_ref_switch_lock);
	ref->force_atomic = true;
	__percpu_ref_switch_mode(ref, confirm_switch);
}

extern "C" void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref)
{
	percpu_ref_switch_to_atomic(ref, nullptr);
	// The callback clears it under the lock and then wakes the queue.
	wait_event(percpu_ref_switch_waitq, !racy_read(ref->confirm_switch));
}

extern "C" void percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	spin_irqsave_guard g(&percpu_ref_switch_lock);
	ref->force_atomic = false;
	__percpu_ref_switch_mode(ref, nullptr);
}

extern "C" void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
	spin_irqsave_guard g(&percpu_ref_switch_lock);
	bool again = ref->percpu_count_ptr & __PERCPU_REF_DEAD;
	WARN_ONCE(again, "%s called more than once on %ps!", __func__, reinterpret_cast<void *>(ref->release));
	WRITE_ONCE(ref->percpu_count_ptr, ref->percpu_count_ptr | __PERCPU_REF_DEAD);
	__percpu_ref_switch_mode(ref, confirm_kill);
	// The first kill dropped the initial reference; dropping another would
	// take one that a holder still relies on, and release under its feet.
	if (!again)
		percpu_ref_put(ref);
}

extern "C" void percpu_ref_resurrect(struct percpu_ref *ref)
{
	spin_irqsave_guard g(&percpu_ref_switch_lock);
	unsigned long *slots;
	WARN_ON_ONCE(!(ref->percpu_count_ptr & __PERCPU_REF_DEAD));
	WARN_ON_ONCE(__ref_is_percpu(ref, &slots));
	WRITE_ONCE(ref->percpu_count_ptr, ref->percpu_count_ptr & ~__PERCPU_REF_DEAD);
	percpu_ref_get(ref);
	__percpu_ref_switch_mode(ref, nullptr);
}

extern "C" void percpu_ref_reinit(struct percpu_ref *ref)
{
	WARN_ON_ONCE(!percpu_ref_is_zero(ref));
	percpu_ref_resurrect(ref);
}
