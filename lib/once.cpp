/*
 * Run-once call sites. One lock, taken with interrupts masked, serialises
 * every site in every context; the function runs under it.
 */
#include <tovek/bug.h>
#include <tovek/jump_label.h>
#include <tovek/once.h>
#include <tovek/spinlock.h>

static DEFINE_SPINLOCK(once_lock);

extern "C" bool __do_once_start(bool *done, unsigned long *flags)
{
	spin_lock_irqsave(&once_lock, *flags);
	if (*done) {
		spin_unlock_irqrestore(&once_lock, *flags);
		return false;
	}
	return true;
}

extern "C" void __do_once_done(bool *done, struct static_key_true *once_key,
			       unsigned long *flags)
{
	*done = true;
	spin_unlock_irqrestore(&once_lock, *flags);

	// PENDING: workqueues and the allocator. The record that would queue
	// once_deferred cannot be allocated yet; that is the allocation
	// failure case: the key stays enabled and later callers keep finding
	// the flag set under the lock.
	(void)once_key;
}

extern "C" void once_deferred(struct once_work *work)
{
	BUG_ON(!static_key_enabled(work->key));
	static_branch_disable(work->key);
	// PENDING: the allocator: free the record.
}
