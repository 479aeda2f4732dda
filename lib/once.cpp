/*
 * Run-once call sites. One lock, taken with interrupts masked, serialises
 * every site in every context; the function runs under it.
 */
#include <tovek/bug.h>
#include <tovek/jump_label.h>
#include <tovek/once.h>
#include <tovek/slab.h>
#include <tovek/spinlock.h>

DEFINE_SPINLOCK(once_lock);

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

	// Without a record (or before the system workqueue exists) the key
	// stays enabled: later callers keep finding the flag set under the lock.
	auto *w = static_cast<struct once_work *>(kmalloc(sizeof(struct once_work), GFP_ATOMIC));
	if (!w)
		return;
	if (!system_wq) {
		kfree(w);
		return;
	}
	INIT_WORK(&w->work, once_deferred);
	w->key = once_key;
	queue_work(system_wq, &w->work);
}

extern "C" void once_deferred(struct work_struct *w)
{
	struct once_work *work = container_of(w, struct once_work, work);
	BUG_ON(!static_key_enabled(work->key));
	static_branch_disable(work->key);
	kfree(work);
}
