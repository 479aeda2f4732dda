/*
 * Reader-writer semaphores. Ownership passes through the count word
 * alone: every acquisition is an acquire operation on it, every release
 * a release operation. A queued reader is granted its lock by the waker,
 * which adds the reader's bias before clearing the waiter's task, so a
 * woken reader never touches the count. The owner word is a hint for
 * spinning writers and for reports.
 */
#include <tovek/bug.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/jiffies.h>
#include <tovek/rwsem.h>
#include <tovek/sched.h>
#include <tovek/sched/task.h>
#include <tovek/sched/wake_q.h>
#include <tovek/sched_clock.h>
#include <tovek/spinlock.h>
#include <asm/processor.h>
#include "wait_state.h"

namespace {

/* At most this many readers are woken by one call, so one wake-up stays bounded. */
constexpr long max_readers_woken = 256;

inline unsigned long owner_word(struct rw_semaphore *sem)
{
	return static_cast<unsigned long>(atomic_long_read(&sem->owner));
}

inline struct task_struct *owner_task(unsigned long owner)
{
	return reinterpret_cast<struct task_struct *>(owner & ~RWSEM_OWNER_FLAGS_MASK);
}

inline long readers_of(long count)
{
	return static_cast<long>((static_cast<unsigned long>(count) & ~RWSEM_FLAG_READFAIL) >> RWSEM_READER_SHIFT);
}

inline bool rt_task(const struct task_struct *p)
{
	return p->prio < MAX_RT_PRIO;
}

inline void rwsem_set_owner(struct rw_semaphore *sem)
{
	atomic_long_set(&sem->owner, reinterpret_cast<long>(current));
}

inline void rwsem_set_reader_owned_by(struct rw_semaphore *sem, struct task_struct *task)
{
	unsigned long v = reinterpret_cast<unsigned long>(task) | RWSEM_READER_OWNED |
			  (owner_word(sem) & RWSEM_NONSPINNABLE);
	atomic_long_set(&sem->owner, static_cast<long>(v));
}

inline void rwsem_set_reader_owned(struct rw_semaphore *sem)
{
	rwsem_set_reader_owned_by(sem, current);
}

inline bool is_rwsem_reader_owned(struct rw_semaphore *sem)
{
	return owner_word(sem) & RWSEM_READER_OWNED;
}

/* Tells writers not to spin on this reader-owned lock. */
void rwsem_set_nonspinnable(struct rw_semaphore *sem)
{
	long owner = atomic_long_read(&sem->owner);
	do {
		if (!(owner & static_cast<long>(RWSEM_READER_OWNED)) || (owner & static_cast<long>(RWSEM_NONSPINNABLE)))
			return;
	} while (!atomic_long_try_cmpxchg(&sem->owner, &owner, owner | static_cast<long>(RWSEM_NONSPINNABLE)));
}

inline void clear_nonspinnable(struct rw_semaphore *sem)
{
	if (unlikely(owner_word(sem) & RWSEM_NONSPINNABLE))
		atomic_long_andnot(static_cast<long>(RWSEM_NONSPINNABLE), &sem->owner);
}

inline struct rwsem_waiter *rwsem_first_waiter(struct rw_semaphore *sem) __must_hold(sem->wait_lock)
{
	return list_first_entry(&sem->wait_list, struct rwsem_waiter, list);
}

/*
 * With the list not empty: picks whom to wake and, for readers, grants
 * them the lock before they run.
 */
void rwsem_mark_wake(struct rw_semaphore *sem, enum rwsem_wake_type wake_type, struct wake_q_head *wake_q)
	__must_hold(sem->wait_lock)
{
	struct rwsem_waiter *waiter = rwsem_first_waiter(sem), *tmp;
	long adjustment = 0, woken = 0;

	if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
		// Writers are woken one at a time; another may still steal
		// the lock before this one runs.
		if (wake_type == RWSEM_WAKE_ANY)
			wake_q_add(wake_q, waiter->task);
		return;
	}

	if (atomic_long_read(&sem->count) < 0)
		return; // too many readers already

	if (wake_type != RWSEM_WAKE_READ_OWNED) {
		// Grant the first reader before looking further: a writer
		// may have stolen the lock.
		adjustment = RWSEM_READER_BIAS;
		long oldcount = atomic_long_fetch_add(adjustment, &sem->count);
		if (unlikely(oldcount & RWSEM_WRITER_LOCKED)) {
			// A reader that has waited long enough claims the
			// next release, in the same add that undoes its bias.
			if (!(oldcount & RWSEM_FLAG_HANDOFF) && time_after(jiffies, waiter->timeout)) {
				adjustment -= RWSEM_FLAG_HANDOFF;
				waiter->handoff_set = true;
			}
			atomic_long_add(-adjustment, &sem->count);
			return;
		}
		rwsem_set_reader_owned_by(sem, waiter->task);
	}

	// Every queued reader goes, in one phase, whatever writers are
	// queued between them.
	LIST_HEAD(wlist);
	list_for_each_entry_safe(waiter, tmp, &sem->wait_list, list) {
		if (waiter->type == RWSEM_WAITING_FOR_WRITE)
			continue;
		woken++;
		list_move_tail(&waiter->list, &wlist);
		if (woken >= max_readers_woken)
			break;
	}

	adjustment = woken * RWSEM_READER_BIAS - adjustment;
	long count = atomic_long_read(&sem->count);
	if (list_empty(&sem->wait_list)) {
		adjustment -= RWSEM_FLAG_WAITERS;
		if (count & RWSEM_FLAG_HANDOFF)
			adjustment -= RWSEM_FLAG_HANDOFF;
	} else if (woken && (count & RWSEM_FLAG_HANDOFF)) {
		adjustment -= RWSEM_FLAG_HANDOFF;
	}
	if (adjustment)
		atomic_long_add(adjustment, &sem->count);

	list_for_each_entry_safe(waiter, tmp, &wlist, list) {
		struct task_struct *tsk = waiter->task;
		// The waiter may end as soon as it sees the grant: keep its record until the wake-up.
		get_task_struct(tsk);
		// The grant: from here the waiter may return and its
		// stack entry disappear.
		smp_store_release(&waiter->task, nullptr);
		wake_q_add_safe(wake_q, tsk);
	}
}

/*
 * A waiter that gives up leaves, and if it was first the new head may now
 * go. Drops wait_lock before it issues the wake-ups.
 */
void rwsem_del_wake_waiter(struct rw_semaphore *sem, struct rwsem_waiter *waiter, struct wake_q_head *wake_q)
	__releases(sem->wait_lock)
{
	bool first = rwsem_first_waiter(sem) == waiter;

	list_del(&waiter->list);
	if (list_empty(&sem->wait_list))
		atomic_long_andnot(RWSEM_FLAG_HANDOFF | RWSEM_FLAG_WAITERS, &sem->count);
	else if (first)
		rwsem_mark_wake(sem, RWSEM_WAKE_ANY, wake_q);
	raw_spin_unlock_irq(&sem->wait_lock);
	if (!wake_q_empty(wake_q))
		wake_up_q(wake_q);
}

void rwsem_wake(struct rw_semaphore *sem)
{
	DEFINE_WAKE_Q(wake_q);
	unsigned long flags;

	raw_spin_lock_irqsave(&sem->wait_lock, flags);
	if (!list_empty(&sem->wait_list))
		rwsem_mark_wake(sem, RWSEM_WAKE_ANY, &wake_q);
	raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
	wake_up_q(&wake_q);
}

/* ------------------------------------------------------------- spinning */

enum owner_state owner_state_of(unsigned long owner)
{
	if (owner & RWSEM_NONSPINNABLE)
		return OWNER_NONSPINNABLE;
	if (owner & RWSEM_READER_OWNED)
		return OWNER_READER;
	return owner_task(owner) ? OWNER_WRITER : OWNER_NULL;
}

/*
 * The spinner reads the owner's on_cpu without a reference: it does not
 * sleep while it spins, and a task's record is freed only a grace period
 * after its end, so an owner that ended meanwhile is still there.
 */
inline bool owner_on_cpu(struct task_struct *owner)
{
	return READ_ONCE(owner->on_cpu) != 0;
}

bool rwsem_can_spin_on_owner(struct rw_semaphore *sem)
{
	if (need_resched())
		return false;
	unsigned long owner = owner_word(sem);
	if (owner & (RWSEM_NONSPINNABLE | RWSEM_READER_OWNED))
		return false;
	struct task_struct *task = owner_task(owner);
	return task && owner_on_cpu(task);
}

/* Spins while a writer owner runs; the state of whoever owns the lock next. */
enum owner_state rwsem_spin_on_owner(struct rw_semaphore *sem)
{
	unsigned long owner = owner_word(sem);
	enum owner_state state = owner_state_of(owner);

	if (state != OWNER_WRITER)
		return state;
	for (;;) {
		unsigned long now = owner_word(sem);
		if (now != owner)
			return owner_state_of(now);
		if (need_resched() || !owner_on_cpu(owner_task(owner)))
			return OWNER_NONSPINNABLE;
		cpu_relax();
	}
}

/* Takes a free lock for writing unless a waiter has claimed it. */
bool rwsem_try_write_lock_unqueued(struct rw_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);
	while (!(count & (RWSEM_LOCK_MASK | RWSEM_FLAG_HANDOFF))) {
		if (atomic_long_try_cmpxchg_acquire(&sem->count, &count, count | RWSEM_WRITER_LOCKED)) {
			rwsem_set_owner(sem);
			return true;
		}
	}
	return false;
}

/* How long a writer spins on readers: 10 to 25 microseconds, longer for more readers. */
u64 rwsem_rspin_threshold(struct rw_semaphore *sem)
{
	long readers = readers_of(atomic_long_read(&sem->count));
	if (readers > 30)
		readers = 30;
	return sched_clock() + static_cast<u64>(20 + readers) * 1000 / 2;
}

bool rwsem_optimistic_spin(struct rw_semaphore *sem)
{
	bool taken = false;
	enum owner_state prev_owner_state = OWNER_NULL;
	int loop = 0;
	u64 rspin_threshold = 0;

	if (!osq_lock(&sem->osq))
		return false;
	for (;;) {
		enum owner_state owner_state = rwsem_spin_on_owner(sem);
		if (!(owner_state & OWNER_SPINNABLE))
			break;
		taken = rwsem_try_write_lock_unqueued(sem);
		if (taken)
			break;
		if (owner_state == OWNER_READER) {
			// Readers give no sign of leaving: spin on them for a
			// bounded time, then mark the lock not worth it.
			if (prev_owner_state != OWNER_READER) {
				if (owner_word(sem) & RWSEM_NONSPINNABLE)
					break;
				rspin_threshold = rwsem_rspin_threshold(sem);
				loop = 0;
			} else if (!(++loop & 0xf) && sched_clock() > rspin_threshold) {
				rwsem_set_nonspinnable(sem);
				break;
			}
		}
		if (owner_state != OWNER_WRITER) {
			if (need_resched())
				break;
			// A real-time spinner could starve the task it waits for.
			if (rt_task(current) && prev_owner_state != OWNER_WRITER)
				break;
		}
		prev_owner_state = owner_state;
		cpu_relax();
	}
	osq_unlock(&sem->osq);
	return taken;
}

/* ------------------------------------------------------------ slow paths */

/* The queued writer takes the lock, or claims hand-off when it has waited long enough. */
bool rwsem_try_write_lock(struct rw_semaphore *sem, struct rwsem_waiter *waiter) __must_hold(sem->wait_lock)
{
	struct rwsem_waiter *first = rwsem_first_waiter(sem);
	long count = atomic_long_read(&sem->count), next;

	do {
		bool has_handoff = count & RWSEM_FLAG_HANDOFF;
		if (has_handoff && first->handoff_set && waiter != first)
			return false;
		next = count;
		if (count & RWSEM_LOCK_MASK) {
			if (has_handoff || (!rt_task(current) && !time_after(jiffies, waiter->timeout)))
				return false;
			next |= RWSEM_FLAG_HANDOFF;
		} else {
			next |= RWSEM_WRITER_LOCKED;
			next &= ~RWSEM_FLAG_HANDOFF;
			if (list_is_singular(&sem->wait_list))
				next &= ~RWSEM_FLAG_WAITERS;
		}
	} while (!atomic_long_try_cmpxchg_acquire(&sem->count, &count, next));

	if (next & RWSEM_FLAG_HANDOFF) {
		first->handoff_set = true;
		return false;
	}
	list_del(&waiter->list);
	rwsem_set_owner(sem);
	return true;
}

/* Wakes what a newly queued waiter found free to go. */
void rwsem_wake_on_queue(struct rw_semaphore *sem, long count, struct wake_q_head *wake_q)
	__must_hold(sem->wait_lock)
{
	if (count & RWSEM_WRITER_LOCKED)
		return;
	if (count & RWSEM_READER_MASK) {
		rwsem_mark_wake(sem, RWSEM_WAKE_READERS, wake_q);
	} else {
		clear_nonspinnable(sem);
		rwsem_mark_wake(sem, RWSEM_WAKE_ANY, wake_q);
	}
}

struct rw_semaphore *__sched rwsem_down_read_slowpath(struct rw_semaphore *sem, long count, unsigned int state)
{
	long adjustment = -RWSEM_READER_BIAS;
	struct rwsem_waiter waiter;
	DEFINE_WAKE_Q(wake_q);
	unsigned int sleep_state = lock_wait_state(state);

	// A stream of readers must not starve a queued waiter: with other
	// readers in, queue instead of stealing.
	if (!(is_rwsem_reader_owned(sem) && readers_of(count) > 1 && !(count & RWSEM_WRITER_LOCKED)) &&
	    !(count & (RWSEM_WRITER_LOCKED | RWSEM_FLAG_HANDOFF))) {
		// Our bias stands and no writer holds it: the lock is ours.
		rwsem_set_reader_owned(sem);
		if (readers_of(count) == 1 && (count & RWSEM_FLAG_WAITERS)) {
			raw_spin_lock_irq(&sem->wait_lock);
			if (!list_empty(&sem->wait_list))
				rwsem_mark_wake(sem, RWSEM_WAKE_READ_OWNED, &wake_q);
			raw_spin_unlock_irq(&sem->wait_lock);
			wake_up_q(&wake_q);
		}
		return sem;
	}

	waiter.task = current;
	waiter.type = RWSEM_WAITING_FOR_READ;
	waiter.timeout = jiffies + 1;
	waiter.handoff_set = false;

	raw_spin_lock_irq(&sem->wait_lock);
	if (list_empty(&sem->wait_list)) {
		if (!(atomic_long_read(&sem->count) & RWSEM_WRITER_LOCKED)) {
			// Nobody to wait behind and no writer: keep the bias.
			smp_rmb();
			raw_spin_unlock_irq(&sem->wait_lock);
			rwsem_set_reader_owned(sem);
			return sem;
		}
		adjustment += RWSEM_FLAG_WAITERS;
	}
	list_add_tail(&waiter.list, &sem->wait_list);
	count = atomic_long_add_return(adjustment, &sem->count);
	rwsem_wake_on_queue(sem, count, &wake_q);
	raw_spin_unlock_irq(&sem->wait_lock);
	if (!wake_q_empty(&wake_q))
		wake_up_q(&wake_q);

	for (;;) {
		set_current_state(sleep_state);
		if (!smp_load_acquire(&waiter.task))
			break; // granted
		if (signal_pending_state(state, current)) {
			raw_spin_lock_irq(&sem->wait_lock);
			if (waiter.task)
				goto out_nolock;
			raw_spin_unlock_irq(&sem->wait_lock);
			break; // granted meanwhile
		}
		schedule_preempt_disabled();
	}
	__set_current_state(TSTATE_RUNNING);
	return sem;

out_nolock:
	rwsem_del_wake_waiter(sem, &waiter, &wake_q);
	__set_current_state(TSTATE_RUNNING);
	return static_cast<struct rw_semaphore *>(ERR_PTR(-EINTR));
}

int __sched rwsem_down_write_slowpath(struct rw_semaphore *sem, unsigned int state)
{
	struct rwsem_waiter waiter;
	DEFINE_WAKE_Q(wake_q);
	unsigned int sleep_state = lock_wait_state(state);

	if (rwsem_can_spin_on_owner(sem) && rwsem_optimistic_spin(sem))
		return 0;

	waiter.task = current;
	waiter.type = RWSEM_WAITING_FOR_WRITE;
	waiter.timeout = jiffies + 1;
	waiter.handoff_set = false;

	raw_spin_lock_irq(&sem->wait_lock);
	list_add_tail(&waiter.list, &sem->wait_list);
	if (rwsem_first_waiter(sem) != &waiter) {
		// Others wait ahead: if the lock is not write-held they may
		// be able to go now.
		rwsem_wake_on_queue(sem, atomic_long_read(&sem->count), &wake_q);
		if (!wake_q_empty(&wake_q)) {
			raw_spin_unlock_irq(&sem->wait_lock);
			wake_up_q(&wake_q);
			raw_spin_lock_irq(&sem->wait_lock);
		}
	} else {
		atomic_long_or(RWSEM_FLAG_WAITERS, &sem->count);
	}

	set_current_state(sleep_state);
	for (;;) {
		if (rwsem_try_write_lock(sem, &waiter))
			break;
		raw_spin_unlock_irq(&sem->wait_lock);
		if (signal_pending_state(state, current))
			goto out_nolock;
		// Having claimed the lock, spin while its owner runs rather
		// than sleep through the hand-over.
		if (waiter.handoff_set && rwsem_spin_on_owner(sem) == OWNER_NULL) {
			raw_spin_lock_irq(&sem->wait_lock);
			continue;
		}
		schedule_preempt_disabled();
		set_current_state(sleep_state);
		raw_spin_lock_irq(&sem->wait_lock);
	}
	__set_current_state(TSTATE_RUNNING);
	raw_spin_unlock_irq(&sem->wait_lock);
	return 0;

out_nolock:
	__set_current_state(TSTATE_RUNNING);
	raw_spin_lock_irq(&sem->wait_lock);
	rwsem_del_wake_waiter(sem, &waiter, &wake_q);
	return -EINTR;
}

/* ------------------------------------------------------------ fast paths */

inline int __down_read_common(struct rw_semaphore *sem, unsigned int state)
{
	long count = atomic_long_add_return_acquire(RWSEM_READER_BIAS, &sem->count);

	if (WARN_ON_ONCE(count < 0))
		rwsem_set_nonspinnable(sem); // readers overflowed
	if (likely(!(count & RWSEM_READ_FAILED_MASK))) {
		rwsem_set_reader_owned(sem);
		return 0;
	}
	return PTR_ERR_OR_ZERO(rwsem_down_read_slowpath(sem, count, state));
}

inline int __down_write_common(struct rw_semaphore *sem, unsigned int state)
{
	long zero = 0;
	if (likely(atomic_long_try_cmpxchg_acquire(&sem->count, &zero, RWSEM_WRITER_LOCKED))) {
		rwsem_set_owner(sem);
		return 0;
	}
	return rwsem_down_write_slowpath(sem, state);
}

} // namespace

extern "C" {

void ___init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key)
{
	(void)name; // no lock validator in this build
	(void)key;
	atomic_long_set(&sem->count, 0);
	INIT_LIST_HEAD(&sem->wait_list);
	raw_spin_lock_init(&sem->wait_lock);
	osq_lock_init(&sem->osq);
	atomic_long_set(&sem->owner, 0);
}

void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key)
{
	___init_rwsem(sem, name, key);
}

/*
 * The count word is the lock, which the analysis cannot see: down_read,
 * down_write, up_read and up_write are primitives, like the spinlock
 * ones, and it takes their declarations' word for what they take and
 * drop. The slow paths' work under wait_lock is checked.
 */
void __sched down_read(struct rw_semaphore *sem) __lock_primitive
{
	_cond_resched();
	__down_read_common(sem, TSTATE_UNINTERRUPTIBLE);
}

int __sched down_read_interruptible(struct rw_semaphore *sem)
{
	_cond_resched();
	return __down_read_common(sem, TSTATE_INTERRUPTIBLE);
}

int __sched down_read_killable(struct rw_semaphore *sem)
{
	_cond_resched();
	return __down_read_common(sem, TSTATE_KILLABLE);
}

int down_read_trylock(struct rw_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);
	while (!(count & RWSEM_READ_FAILED_MASK)) {
		if (atomic_long_try_cmpxchg_acquire(&sem->count, &count, count + RWSEM_READER_BIAS)) {
			rwsem_set_reader_owned(sem);
			return 1;
		}
	}
	return 0;
}

void __sched down_write(struct rw_semaphore *sem) __lock_primitive
{
	_cond_resched();
	__down_write_common(sem, TSTATE_UNINTERRUPTIBLE);
}

int __sched down_write_killable(struct rw_semaphore *sem)
{
	_cond_resched();
	return __down_write_common(sem, TSTATE_KILLABLE);
}

int down_write_trylock(struct rw_semaphore *sem)
{
	long zero = 0;
	if (atomic_long_try_cmpxchg_acquire(&sem->count, &zero, RWSEM_WRITER_LOCKED)) {
		rwsem_set_owner(sem);
		return 1;
	}
	return 0;
}

void up_read(struct rw_semaphore *sem) __lock_primitive
{
	long count = atomic_long_add_return_release(-RWSEM_READER_BIAS, &sem->count);
	// Nobody holds it and someone waits.
	if (unlikely((count & (RWSEM_LOCK_MASK | RWSEM_FLAG_WAITERS)) == RWSEM_FLAG_WAITERS)) {
		clear_nonspinnable(sem);
		rwsem_wake(sem);
	}
}

void up_write(struct rw_semaphore *sem) __lock_primitive
{
	atomic_long_set(&sem->owner, 0);
	long count = atomic_long_sub_return_release(RWSEM_WRITER_LOCKED, &sem->count);
	if (unlikely(count & RWSEM_FLAG_WAITERS))
		rwsem_wake(sem);
}

void downgrade_write(struct rw_semaphore *sem)
{
	DEFINE_WAKE_Q(wake_q);
	unsigned long flags;

	// One add drops the writer bit and counts us as a reader.
	long count = atomic_long_add_return_release(RWSEM_READER_BIAS - RWSEM_WRITER_LOCKED, &sem->count);
	rwsem_set_reader_owned(sem);
	if (!(count & RWSEM_FLAG_WAITERS))
		return;
	raw_spin_lock_irqsave(&sem->wait_lock, flags);
	if (!list_empty(&sem->wait_list))
		rwsem_mark_wake(sem, RWSEM_WAKE_READ_OWNED, &wake_q);
	raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
	wake_up_q(&wake_q);
}

}
