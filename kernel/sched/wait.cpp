/*
 * Queueing wait entries and waking them: priority entries first, then
 * non-exclusive ones (last added first), exclusive ones at the tail, so
 * a wake-up that stops after some exclusive waiters has woken everyone
 * before them. Long queues are woken in batches with the lock dropped
 * between them, a bookmark entry holding the place.
 */
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/kthread.h>
#include <tovek/list.h>
#include <tovek/sched.h>
#include <tovek/spinlock.h>
#include <tovek/wait.h>

namespace {

/* Inserts after the last priority entry: at the front if there is none. */
void add_behind_priority(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
	__must_hold(wq_head->lock)
{
	struct list_head *head = &wq_head->head;
	struct wait_queue_entry *e;
	list_for_each_entry(e, &wq_head->head, entry) {
		if (!(e->flags & WQ_ENTRY_PRIORITY))
			break;
		head = &e->entry;
	}
	list_add(&wq_entry->entry, head);
}

int wake_up_common(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags,
		   void *key, struct wait_queue_entry *bookmark) __must_hold(wq_head->lock)
{
	struct wait_queue_entry *curr, *next;
	int cnt = 0;
	if (bookmark && (bookmark->flags & WQ_ENTRY_BOOKMARK)) {
		curr = list_next_entry(bookmark, entry);
		list_del(&bookmark->entry);
		bookmark->flags = 0;
	} else {
		curr = list_first_entry(&wq_head->head, struct wait_queue_entry, entry);
	}
	for (; &curr->entry != &wq_head->head; curr = next) {
		/* The callback may let the entry's owner return and reuse it. */
		unsigned int flags = curr->flags;
		next = list_next_entry(curr, entry);
		if (flags & WQ_ENTRY_BOOKMARK)
			continue;
		int ret = curr->func(curr, mode, wake_flags, key);
		if (ret < 0)
			break;
		if (ret && (flags & WQ_ENTRY_EXCLUSIVE) && !--nr_exclusive)
			break;
		if (bookmark && ++cnt > WAITQUEUE_WALK_BREAK_CNT && &next->entry != &wq_head->head) {
			bookmark->flags = WQ_ENTRY_BOOKMARK;
			list_add_tail(&bookmark->entry, &next->entry);
			break;
		}
	}
	return nr_exclusive;
}

int wake_up_common_lock(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags,
			void *key)
{
	struct wait_queue_entry bookmark = { 0, nullptr, nullptr, LIST_HEAD_INIT(bookmark.entry) };
	int remaining = nr_exclusive;
	do {
		unsigned long flags;
		spin_lock_irqsave(&wq_head->lock, flags);
		remaining = wake_up_common(wq_head, mode, remaining, wake_flags, key, &bookmark);
		spin_unlock_irqrestore(&wq_head->lock, flags);
	} while (bookmark.flags & WQ_ENTRY_BOOKMARK);
	return nr_exclusive - remaining;
}

} // namespace

extern "C" {

int default_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int wake_flags, void *key)
{
	WARN_ON_ONCE(wake_flags & ~WAKEF_SYNC);
	return try_to_wake_up(static_cast<struct task_struct *>(wq_entry->private_), mode, wake_flags);
}

int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int wake_flags, void *key)
{
	int ret = default_wake_function(wq_entry, mode, wake_flags, key);
	if (ret) {
		list_del(&wq_entry->entry);
		wq_entry->entry.prev = &wq_entry->entry;
		/* A waiter checking without the lock sees the removal complete. */
		smp_store_release(&wq_entry->entry.next, &wq_entry->entry);
	}
	return ret;
}

int woken_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key)
{
	// Pairs with the barrier in wait_woken: the waiter sees the flag or the waker its state.
	smp_mb();
	wq_entry->flags |= WQ_ENTRY_WOKEN;
	return default_wake_function(wq_entry, mode, sync, key);
}

long __sched wait_woken(struct wait_queue_entry *wq_entry, unsigned int mode, long timeout)
{
	set_current_state(mode);
	// A kernel thread asked to stop or park must not sleep through it.
	if (!(wq_entry->flags & WQ_ENTRY_WOKEN) && !kthread_should_stop_or_park())
		timeout = schedule_timeout(timeout);
	__set_current_state(TSTATE_RUNNING);
	WRITE_ONCE(wq_entry->flags, wq_entry->flags & ~WQ_ENTRY_WOKEN);
	smp_mb();
	return timeout;
}

void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *, void *)
{
	init_waitqueue_head(wq_head);
}

void init_wait_entry(struct wait_queue_entry *wq_entry, int flags)
{
	wq_entry->flags = static_cast<unsigned int>(flags);
	wq_entry->private_ = current;
	wq_entry->func = autoremove_wake_function;
	INIT_LIST_HEAD(&wq_entry->entry);
}

void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	wq_entry->flags &= ~WQ_ENTRY_EXCLUSIVE;
	unsigned long flags;
	spin_lock_irqsave(&wq_head->lock, flags);
	add_behind_priority(wq_head, wq_entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	wq_entry->flags |= WQ_ENTRY_EXCLUSIVE;
	unsigned long flags;
	spin_lock_irqsave(&wq_head->lock, flags);
	list_add_tail(&wq_entry->entry, &wq_head->head);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void add_wait_queue_priority(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	wq_entry->flags |= WQ_ENTRY_EXCLUSIVE | WQ_ENTRY_PRIORITY;
	unsigned long flags;
	spin_lock_irqsave(&wq_head->lock, flags);
	add_behind_priority(wq_head, wq_entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	unsigned long flags;
	spin_lock_irqsave(&wq_head->lock, flags);
	list_del(&wq_entry->entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
	wq_entry->flags &= ~WQ_ENTRY_EXCLUSIVE;
	unsigned long flags;
	spin_lock_irqsave(&wq_head->lock, flags);
	if (list_empty(&wq_entry->entry))
		add_behind_priority(wq_head, wq_entry);
	set_current_state(static_cast<unsigned int>(state));
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

bool prepare_to_wait_exclusive_return(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
	bool was_empty = false;
	wq_entry->flags |= WQ_ENTRY_EXCLUSIVE;
	unsigned long flags;
	spin_lock_irqsave(&wq_head->lock, flags);
	if (list_empty(&wq_entry->entry)) {
		was_empty = list_empty(&wq_head->head);
		list_add_tail(&wq_entry->entry, &wq_head->head);
	}
	set_current_state(static_cast<unsigned int>(state));
	spin_unlock_irqrestore(&wq_head->lock, flags);
	return was_empty;
}

void prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
	prepare_to_wait_exclusive_return(wq_head, wq_entry, state);
}

long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
	unsigned long flags;
	long ret = 0;
	spin_lock_irqsave(&wq_head->lock, flags);
	if (signal_pending_state(static_cast<unsigned int>(state), current)) {
		// The waker may be past this entry already: leave the queue at once.
		list_del_init(&wq_entry->entry);
		ret = -ERESTARTSYS;
	} else {
		if (list_empty(&wq_entry->entry)) {
			if (wq_entry->flags & WQ_ENTRY_EXCLUSIVE)
				list_add_tail(&wq_entry->entry, &wq_head->head);
			else
				add_behind_priority(wq_head, wq_entry);
		}
		set_current_state(static_cast<unsigned int>(state));
	}
	spin_unlock_irqrestore(&wq_head->lock, flags);
	return ret;
}

int __sched do_wait_intr(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	if (list_empty(&wq_entry->entry))
		list_add_tail(&wq_entry->entry, &wq_head->head);
	set_current_state(TSTATE_INTERRUPTIBLE);
	if (signal_pending(current))
		return -ERESTARTSYS;
	spin_unlock(&wq_head->lock);
	schedule();
	spin_lock(&wq_head->lock);
	return 0;
}

int __sched do_wait_intr_irq(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	if (list_empty(&wq_entry->entry))
		list_add_tail(&wq_entry->entry, &wq_head->head);
	set_current_state(TSTATE_INTERRUPTIBLE);
	if (signal_pending(current))
		return -ERESTARTSYS;
	spin_unlock_irq(&wq_head->lock);
	schedule();
	spin_lock_irq(&wq_head->lock);
	return 0;
}

void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	__set_current_state(TSTATE_RUNNING);
	/* An empty link read without the lock is a removal that is complete. */
	if (!list_empty_careful(&wq_entry->entry)) {
		unsigned long flags;
		spin_lock_irqsave(&wq_head->lock, flags);
		list_del_init(&wq_entry->entry);
		spin_unlock_irqrestore(&wq_head->lock, flags);
	}
}

void __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
	wake_up_common_lock(wq_head, mode, nr_exclusive, 0, key);
}

int __wake_up_qv(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
	return wake_up_common_lock(wq_head, mode, nr_exclusive, 0, key);
}

void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr)
{
	wake_up_common(wq_head, mode, nr, 0, nullptr, nullptr);
}

void __wake_up_locked_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	wake_up_common(wq_head, mode, 1, 0, key, nullptr);
}

void __wake_up_locked_key_bookmark(struct wait_queue_head *wq_head, unsigned int mode, void *key,
				   struct wait_queue_entry *bookmark)
{
	wake_up_common(wq_head, mode, 1, 0, key, bookmark);
}

void __wake_up_locked_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	wake_up_common(wq_head, mode, 1, WAKEF_SYNC, key, nullptr);
}

void __wake_up_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	if (unlikely(!wq_head))
		return;
	wake_up_common_lock(wq_head, mode, 1, WAKEF_SYNC, key);
}

void __wake_up_sync(struct wait_queue_head *wq_head, unsigned int mode)
{
	__wake_up_sync_key(wq_head, mode, nullptr);
}

/* Every waiter must leave on the poll-free key: the queue is about to go away. */
void __wake_up_pollfree(struct wait_queue_head *wq_head)
{
	wake_up_common_lock(wq_head, TSTATE_NORMAL, 0, 0, reinterpret_cast<void *>(POLLFREE_KEY));
	WARN_ON_ONCE(waitqueue_active(wq_head));
}

} // extern "C"
