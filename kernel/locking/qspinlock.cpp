/*
 * The contended path of the queued spinlock. The second locker sets the
 * pending bit and spins on the lock word; later lockers queue on per-CPU
 * nodes, each spinning on its own node, and only the queue head watches
 * the lock word.
 */
#include <tovek/qspinlock.h>
#include <tovek/sched.h>
#include <asm/processor.h>

#include "qspinlock_nodes.h"

DEFINE_PER_CPU_ALIGNED(struct qnode[MAX_NODES], qnodes, 64);

static_assert(sizeof(struct qnode) == 16);

/* Sets the lock free of pending in one half-word store: only the pending waiter does it. */
static __always_inline void clear_pending_set_locked(struct qspinlock *lock)
{
	WRITE_ONCE(lock->locked_pending, _Q_LOCKED_VAL);
}

/* Only the queue head writes the locked byte while others may queue. */
static __always_inline void set_locked(struct qspinlock *lock)
{
	WRITE_ONCE(lock->locked, _Q_LOCKED_VAL);
}

/*
 * Publishes our node as the last waiter; the successor reaches it only
 * through the tail, so the store-store barrier before is enough ordering.
 */
static __always_inline u32 xchg_tail(struct qspinlock *lock, u32 tail)
{
	u16 old = xchg_relaxed(&lock->tail, static_cast<u16>(tail >> _Q_TAIL_IDX_OFFSET));

	return static_cast<u32>(old) << _Q_TAIL_IDX_OFFSET;
}

extern "C" void queued_spin_lock_slowpath(struct qspinlock *lock, u32 val)
{
	struct mcs_spinlock *node, *next, *prev;
	u32 old, tail;
	int idx;

	// A pending waiter is taking the lock over: give it one change of the
	// word to finish, rather than queueing behind a lock about to be free.
	if (val == _Q_PENDING_VAL) {
		int waits = 1;
		val = static_cast<u32>(smp_cond_load_relaxed(
			&lock->val.counter,
			static_cast<u32>(VAL) != _Q_PENDING_VAL || !waits--));
	}

	if (val & ~_Q_LOCKED_MASK)
		goto queue;

	// Second locker: announce ourselves with the pending bit.
	val = static_cast<u32>(atomic_fetch_or_acquire(_Q_PENDING_VAL, &lock->val));
	if (unlikely(val & ~_Q_LOCKED_MASK)) {
		// Others got there first; undo only a pending bit that we set.
		if (!(val & _Q_PENDING_MASK))
			WRITE_ONCE(lock->pending, 0);
		goto queue;
	}

	if (val & _Q_LOCKED_MASK)
		smp_cond_load_acquire(&lock->locked, !VAL);

	clear_pending_set_locked(lock);
	return;

queue:
	node = this_cpu_ptr(&qnodes[0].mcs);
	idx = node->count++;
	tail = encode_tail(smp_processor_id(), idx);

	// Nested deeper than the contexts a CPU has nodes for: spin on
	// trylock without queueing.
	if (unlikely(idx >= MAX_NODES)) {
		while (!qspin_try_take(lock))
			cpu_relax();
		goto release;
	}

	node = &this_cpu_ptr(&qnodes[0])[idx].mcs;
	// The count must be raised before an interrupt handler on this CPU
	// can take the same node.
	barrier();
	node->locked = 0;
	node->next = nullptr;

	// The lock may have become free while we were getting the node.
	if (qspin_try_take(lock))
		goto release;

	// The node must be initialised before it is published.
	smp_wmb();
	old = xchg_tail(lock, tail);
	next = nullptr;

	if (old & _Q_TAIL_MASK) {
		prev = decode_tail(old);
		WRITE_ONCE(prev->next, node);
		smp_cond_load_acquire(&node->locked, VAL);

		// While we waited a successor may have linked itself: warm its
		// node for the hand-over.
		next = READ_ONCE(node->next);
		if (next)
			__builtin_prefetch(next, 1);
	}

	// Head of the queue: wait for the owner and the pending waiter to go.
	val = static_cast<u32>(smp_cond_load_acquire(&lock->val.counter,
						     !(static_cast<u32>(VAL) & _Q_LOCKED_PENDING_MASK)));

	// Last waiter: clear the tail along with taking the lock.
	if ((val & _Q_TAIL_MASK) == tail) {
		int expected = static_cast<int>(val);
		if (atomic_try_cmpxchg_relaxed(&lock->val, &expected, _Q_LOCKED_VAL))
			goto release;
	}

	set_locked(lock);
	if (!next)
		next = smp_cond_load_relaxed(&node->next, VAL != nullptr);
	smp_store_release(&next->locked, 1);

release:
	__this_cpu_write(qnodes[0].mcs.count, __this_cpu_read(qnodes[0].mcs.count) - 1);
}
