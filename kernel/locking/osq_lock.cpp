/*
 * The optimistic spin queue. Each spinner waits on its own per-CPU node;
 * a spinner that must reschedule unlinks itself, so the queue never
 * waits on a task that left.
 */
#include <tovek/osq_lock.h>
#include <tovek/percpu.h>
#include <tovek/sched.h>
#include <asm/processor.h>

DEFINE_PER_CPU_ALIGNED(struct optimistic_spin_node, osq_node, 64);

static inline int encode_cpu(int cpu)
{
	return cpu + 1;
}

static inline struct optimistic_spin_node *decode_cpu(int encoded)
{
	return per_cpu_ptr(&osq_node, encoded - 1);
}

static inline bool need_resched_now(void)
{
	return test_thread_flag(TF_NEED_RESCHED);
}

/*
 * Finds our successor, or makes our predecessor (or nobody) the tail
 * again when there is none: null means the queue no longer includes us.
 */
static struct optimistic_spin_node *osq_wait_next(struct optimistic_spin_queue *lock,
						  struct optimistic_spin_node *node,
						  struct optimistic_spin_node *prev)
{
	int curr = encode_cpu(smp_processor_id());
	int old = prev ? prev->cpu : OSQ_UNLOCKED_VAL;

	for (;;) {
		int expected = curr;
		if (atomic_read(&lock->tail) == curr &&
		    atomic_try_cmpxchg_acquire(&lock->tail, &expected, old))
			return nullptr;

		// A successor that swapped itself in as the tail links itself
		// to us soon after; take it over.
		if (READ_ONCE(node->next)) {
			struct optimistic_spin_node *next = xchg(&node->next, nullptr);
			if (next)
				return next;
		}
		cpu_relax();
	}
}

extern "C" bool osq_lock(struct optimistic_spin_queue *lock)
{
	struct optimistic_spin_node *node = this_cpu_ptr(&osq_node);
	struct optimistic_spin_node *prev, *next;
	int curr = encode_cpu(smp_processor_id());
	int old;

	node->locked = 0;
	node->next = nullptr;
	node->cpu = curr;

	old = atomic_xchg(&lock->tail, curr);
	if (old == OSQ_UNLOCKED_VAL)
		return true;

	prev = decode_cpu(old);
	node->prev = prev;
	// Our node must be initialised before the predecessor can reach it.
	smp_wmb();
	WRITE_ONCE(prev->next, node);

	for (;;) {
		if (smp_load_acquire(&node->locked))
			return true;
		if (need_resched_now())
			break;
		cpu_relax();
	}

	// Unlink from the predecessor, unless it is passing the head to us
	// right now; it may itself unqueue and re-link us, so follow prev.
	for (;;) {
		if (READ_ONCE(prev->next) == node && cmpxchg(&prev->next, node, nullptr) == node)
			break;
		if (smp_load_acquire(&node->locked))
			return true;
		cpu_relax();
		prev = READ_ONCE(node->prev);
	}

	next = osq_wait_next(lock, node, prev);
	if (!next)
		return false;

	WRITE_ONCE(next->prev, prev);
	WRITE_ONCE(prev->next, next);
	return false;
}

extern "C" void osq_unlock(struct optimistic_spin_queue *lock)
{
	struct optimistic_spin_node *node, *next;
	int expected = encode_cpu(smp_processor_id());

	if (likely(atomic_try_cmpxchg_release(&lock->tail, &expected, OSQ_UNLOCKED_VAL)))
		return;

	node = this_cpu_ptr(&osq_node);
	next = xchg(&node->next, nullptr);
	if (next) {
		WRITE_ONCE(next->locked, 1);
		return;
	}

	next = osq_wait_next(lock, node, nullptr);
	if (next)
		WRITE_ONCE(next->locked, 1);
}
