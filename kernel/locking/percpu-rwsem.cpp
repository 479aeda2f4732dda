/*
 * Per-CPU reader-writer semaphores: the slow paths. A reader that finds
 * the lock closed, or a writer that finds another writer, queues at the
 * tail of `waiters` as an exclusive entry (readers marked). A releasing
 * writer's wake-up walk takes the lock on behalf of each entry in turn:
 * readers one after another, until the first writer, which takes the
 * lock and ends the walk.
 */
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/percpu-rwsem.h>
#include <tovek/sched/task.h>
#include "wait_state.h"

namespace {

/* Marks a queued reader. */
constexpr unsigned int PERCPU_RWSEM_READER = WQ_ENTRY_CUSTOM;

/*
 * The reader's try: count ourselves in, then look for a writer. A writer
 * that stores `block` after our look sums our increment (the full
 * barriers on both sides pair); a writer we see gets our increment back
 * and re-sums.
 */
bool __percpu_down_read_trylock(struct percpu_rw_semaphore *sem)
{
	preempt_disable();  // the undoing decrement must hit the same CPU's counter
	__percpu_read_count_add(sem, 1);
	smp_mb();
	if (likely(!atomic_read_acquire(&sem->block))) {
		preempt_enable();
		return true;
	}
	__percpu_read_count_add(sem, -1);
	preempt_enable();
	rcuwait_wake_up(&sem->writer);
	return false;
}

bool __percpu_down_write_trylock(struct percpu_rw_semaphore *sem)
{
	if (atomic_read(&sem->block))
		return false;
	return atomic_xchg(&sem->block, 1) == 0;
}

bool __percpu_rwsem_trylock(struct percpu_rw_semaphore *sem, bool reader)
{
	return reader ? __percpu_down_read_trylock(sem) : __percpu_down_write_trylock(sem);
}

/*
 * The wake-up walk's callback: takes the lock for the entry's task and
 * hands it over by clearing the entry's task. A failed try ends the walk
 * (1 on an exclusive entry); a reader lets it go on to the next entry
 * (0), a writer ends it.
 */
int percpu_rwsem_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int wake_flags, void *key)
{
	(void)mode;
	(void)wake_flags;
	auto *sem = static_cast<struct percpu_rw_semaphore *>(key);
	bool reader = wq_entry->flags & PERCPU_RWSEM_READER;

	// Under the queue's lock, like the try a waiter makes before it
	// queues: one of the two sees the lock free.
	spin_assert_held(&sem->waiters.lock);

	if (!__percpu_rwsem_trylock(sem, reader))
		return 1;

	// Once the task pointer is clear the entry (on the waiter's stack) may be gone.
	auto *p = get_task_struct(static_cast<struct task_struct *>(wq_entry->private_));
	list_del_init(&wq_entry->entry);
	smp_store_release(&wq_entry->private_, static_cast<void *>(nullptr));
	wake_up_process(p);
	put_task_struct(p);
	return !reader;
}

void percpu_rwsem_wait(struct percpu_rw_semaphore *sem, bool reader)
{
	struct wait_queue_entry wq_entry;
	bool wait;

	init_waitqueue_func_entry(&wq_entry, percpu_rwsem_wake_function);
	wq_entry.private_ = current;
	wq_entry.flags = WQ_ENTRY_EXCLUSIVE | (reader ? PERCPU_RWSEM_READER : 0);

	spin_lock_irq(&sem->waiters.lock);
	// The releasing writer's walk takes this lock: a try under it either
	// succeeds or is followed by that walk.
	wait = !__percpu_rwsem_trylock(sem, reader);
	if (wait)
		list_add_tail(&wq_entry.entry, &sem->waiters.head);
	spin_unlock_irq(&sem->waiters.lock);

	while (wait) {
		set_current_state(lock_wait_state(TSTATE_UNINTERRUPTIBLE));
		if (!smp_load_acquire(&wq_entry.private_))
			break;
		schedule();
	}
	__set_current_state(TSTATE_RUNNING);
}

} // namespace

extern "C" {

int __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *name, struct lock_class_key *key)
{
	(void)name;
	sem->read_count = static_cast<unsigned int *>(__alloc_percpu(sizeof(unsigned int), __alignof__(unsigned int)));
	if (unlikely(!sem->read_count))
		return -ENOMEM;
	rcu_sync_init(&sem->rss);
	rcuwait_init(&sem->writer);
	__init_waitqueue_head(&sem->waiters, "&sem->waiters", key);
	atomic_set(&sem->block, 0);
	return 0;
}

void percpu_free_rwsem(struct percpu_rw_semaphore *sem)
{
	// Also reached for a semaphore whose init failed, or twice.
	if (!sem->read_count)
		return;
	rcu_sync_dtor(&sem->rss);
	free_percpu(sem->read_count);
	sem->read_count = nullptr;
}

bool __percpu_down_read(struct percpu_rw_semaphore *sem, bool try_only)
{
	if (__percpu_down_read_trylock(sem))
		return true;
	if (try_only)
		return false;
	percpu_rwsem_wait(sem, true);
	return true;
}

void percpu_down_write(struct percpu_rw_semaphore *sem)
{
	_cond_resched();
	// From here on new readers take the slow path and see `block`.
	rcu_sync_enter(&sem->rss);
	if (!__percpu_down_write_trylock(sem))
		percpu_rwsem_wait(sem, false);

	// The lock is ours; readers that got in before `block` drain.
	prepare_to_rcuwait(&sem->writer);
	for (;;) {
		set_current_state(lock_wait_state(TSTATE_UNINTERRUPTIBLE));
		if (percpu_read_count_sum(sem) == 0)
			break;
		schedule();
	}
	// What the readers did is ordered before what the writer does.
	smp_mb();
	finish_rcuwait(&sem->writer);
}

void percpu_up_write(struct percpu_rw_semaphore *sem)
{
	atomic_set_release(&sem->block, 0);
	// Hands the lock to the queued readers up to the first queued writer.
	__wake_up(&sem->waiters, TSTATE_NORMAL, 1, sem);
	// Readers get their fast path back after a grace period.
	rcu_sync_exit(&sem->rss);
}

bool percpu_is_read_locked(struct percpu_rw_semaphore *sem)
{
	return percpu_read_count_sum(sem) && !atomic_read(&sem->block);
}

}
