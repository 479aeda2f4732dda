/*
 * Bitmap queues: a scalable bitmap with eight wait queues for allocators
 * that found it full. Frees are counted, and every wake_batch of them
 * wakes up to wake_batch waiters, visiting the queues in turn from
 * wake_index so that no queue has to empty before the next gets a turn.
 */
#include "sbitmap_internal.h"

#include <tovek/bug.h>
#include <tovek/find.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <asm/barrier.h>
#include <uapi/tovek/errno.h>

static unsigned int sbq_index_inc(unsigned int index)
{
	return (index + 1) & (SBQ_WAIT_QUEUES - 1);
}

static unsigned int clamp_wake_batch(unsigned long usable)
{
	return static_cast<unsigned int>(min(max(usable / SBQ_WAIT_QUEUES, 1UL), static_cast<unsigned long>(SBQ_WAKE_BATCH)));
}

/*
 * Waiters are woken in batches of an eighth of the bits that callers can
 * actually get: each word counts at most min_shallow_depth bits, so that
 * a batch never waits for more frees than can happen.
 */
static unsigned int sbq_calc_wake_batch(struct sbitmap_queue *sbq, unsigned int depth)
{
	const unsigned int shift = sbq->sb.shift;
	const unsigned int shallow = min(1U << shift, sbq->min_shallow_depth);
	unsigned long usable = static_cast<unsigned long>(depth >> shift) * shallow +
			       min(depth & ((1U << shift) - 1), shallow);
	return clamp_wake_batch(usable);
}

static void sbitmap_queue_update_wake_batch(struct sbitmap_queue *sbq, unsigned int depth)
{
	unsigned int wake_batch = sbq_calc_wake_batch(sbq, depth);
	if (sbq->wake_batch != wake_batch)
		WRITE_ONCE(sbq->wake_batch, wake_batch);
}

extern "C" int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin,
				       gfp_t flags, int node)
{
	int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node, round_robin, true);
	if (ret)
		return ret;

	sbq->min_shallow_depth = ~0U;
	sbq->wake_batch = sbq_calc_wake_batch(sbq, depth);
	atomic_set(&sbq->wake_index, 0);
	atomic_set(&sbq->ws_active, 0);
	atomic_set(&sbq->completion_cnt, 0);
	atomic_set(&sbq->wakeup_cnt, 0);
	sbq->qv_reserved_round_robin = false;

	sbq->ws = static_cast<struct sbq_wait_state *>(
		kzalloc_node(SBQ_WAIT_QUEUES * sizeof(*sbq->ws), flags, node));
	if (!sbq->ws) {
		sbitmap_free(&sbq->sb);
		return -ENOMEM;
	}
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
		init_waitqueue_head(&sbq->ws[i].wait);
	return 0;
}

extern "C" void sbitmap_queue_free(struct sbitmap_queue *sbq)
{
	kfree(sbq->ws);
	sbq->ws = nullptr;
	sbitmap_free(&sbq->sb);
}

extern "C" void sbitmap_queue_recalculate_wake_batch(struct sbitmap_queue *sbq, unsigned int users)
{
	// No users shares the map with nobody: as one.
	users = max(users, 1U);
	unsigned long share = (static_cast<unsigned long>(sbq->sb.depth) + users - 1) / users;
	WRITE_ONCE(sbq->wake_batch, clamp_wake_batch(share));
}

extern "C" void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth)
{
	sbitmap_queue_update_wake_batch(sbq, depth);
	sbitmap_resize(&sbq->sb, depth);
}

extern "C" int __sbitmap_queue_get(struct sbitmap_queue *sbq)
{
	return sbitmap_get(&sbq->sb);
}

extern "C" int __sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth)
{
	// A shallower caller than announced may wait on a batch too large to complete.
	WARN_ON_ONCE(shallow_depth < sbq->min_shallow_depth);
	return sbitmap_get_shallow(&sbq->sb, shallow_depth);
}

/* nr bits from bit 0; nr may be a whole word. */
static unsigned long low_bits(unsigned int nr)
{
	return nr >= BITS_PER_LONG ? ~0UL : (1UL << nr) - 1;
}

extern "C" unsigned long __sbitmap_queue_get_batch(struct sbitmap_queue *sbq, int nr_tags, unsigned int *offset)
{
	struct sbitmap *sb = &sbq->sb;

	// A map without words has no hints either: nothing to hand out.
	if (unlikely(sb->round_robin) || nr_tags <= 0 || !sbitmap_alloc_hint(sb))
		return 0;

	const unsigned int depth = READ_ONCE(sb->depth);
	const unsigned int hint = sbitmap_hint_before_get(sb, depth);
	unsigned int index = sb_nr_to_index(sb, hint);

	for (unsigned int i = 0; i < sb->map_nr; i++) {
		struct sbitmap_word *map = &sb->map[index];
		const unsigned int map_depth = sb_map_depth(sb, index);

		sbitmap_deferred_clear(map, 0, 0, false);
		unsigned long val = READ_ONCE(map->word);
		unsigned long nr = find_first_zero_bit(&val, map_depth);
		if (nr + static_cast<unsigned long>(nr_tags) <= map_depth) {
			auto *ptr = reinterpret_cast<atomic64_t *>(&map->word);
			unsigned long get_mask = low_bits(static_cast<unsigned int>(nr_tags)) << nr;
			s64 old = static_cast<s64>(val);
			while (!atomic64_try_cmpxchg(ptr, &old, static_cast<s64>(get_mask | static_cast<unsigned long>(old))))
				;
			// Ours are the bits that were clear when the exchange succeeded.
			get_mask = (get_mask & ~static_cast<unsigned long>(old)) >> nr;
			if (get_mask) {
				*offset = static_cast<unsigned int>(nr) + (index << sb->shift);
				sbitmap_hint_after_get(sb, depth, hint, static_cast<int>(*offset) + nr_tags - 1);
				return get_mask;
			}
		}
		if (++index >= sb->map_nr)
			index = 0;
	}
	return 0;
}

static void sbitmap_update_cpu_hint(struct sbitmap *sb, unsigned int cpu, unsigned int tag)
{
	// Written without synchronisation: a stale hint only costs search time.
	if (likely(!sb->round_robin && tag < sb->depth))
		WRITE_ONCE(sbitmap_alloc_hint(sb)[cpu], tag);
}

/*
 * The full barriers around a free pair with the one in setting a
 * waiter's task state: either the waiter's retry sees the bit free, or
 * the waker sees the waiter queued.
 */
extern "C" void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu)
{
	struct sbitmap *sb = &sbq->sb;

	// What the owner of the bit wrote is seen before the bit can be taken again.
	smp_mb__before_atomic();
	set_bit(sb_nr_to_bit(sb, nr), &sb->map[sb_nr_to_index(sb, nr)].cleared);
	smp_mb__after_atomic();
	sbitmap_queue_wake_up(sbq, 1);
	sbitmap_update_cpu_hint(sb, cpu, nr);
}

extern "C" void sbitmap_queue_clear_batch(struct sbitmap_queue *sbq, int offset, int *tags, int nr_tags)
{
	struct sbitmap *sb = &sbq->sb;
	unsigned long *addr = nullptr;
	unsigned long mask = 0;

	if (nr_tags <= 0)
		return;

	// A batch skips the cleared masks: one AND-NOT per run of tags in a word.
	smp_mb__before_atomic();
	for (int i = 0; i < nr_tags; i++) {
		const unsigned int tag = static_cast<unsigned int>(tags[i] - offset);
		unsigned long *this_addr = &sb->map[sb_nr_to_index(sb, tag)].word;
		if (addr && addr != this_addr) {
			atomic64_andnot(static_cast<s64>(mask), reinterpret_cast<atomic64_t *>(addr));
			mask = 0;
		}
		addr = this_addr;
		mask |= 1UL << sb_nr_to_bit(sb, tag);
	}
	atomic64_andnot(static_cast<s64>(mask), reinterpret_cast<atomic64_t *>(addr));
	smp_mb__after_atomic();

	sbitmap_queue_wake_up(sbq, nr_tags);
	sbitmap_update_cpu_hint(sb, raw_smp_processor_id(), static_cast<unsigned int>(tags[nr_tags - 1] - offset));
}

/* Wakes up to nr exclusive waiters, taking the queues in turn from wake_index. */
static void __sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr)
{
	if (!atomic_read(&sbq->ws_active))
		return;

	const unsigned int first = static_cast<unsigned int>(atomic_read(&sbq->wake_index));
	unsigned int wake_index = first;
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		struct sbq_wait_state *ws = &sbq->ws[wake_index];
		// Moving on before looking spreads the wake-ups: a queue need
		// not empty before the next one has its turn.
		wake_index = sbq_index_inc(wake_index);
		if (waitqueue_active(&ws->wait)) {
			int woken = __wake_up_qv(&ws->wait, TSTATE_NORMAL, nr, nullptr);
			if (woken == nr)
				break;
			nr -= woken;
		}
	}
	if (wake_index != first)
		atomic_set(&sbq->wake_index, static_cast<int>(wake_index));
}

extern "C" void sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr)
{
	const unsigned int wake_batch = READ_ONCE(sbq->wake_batch);

	if (!atomic_read(&sbq->ws_active))
		return;

	// Claim a batch of frees; whoever wins the exchange does the waking.
	atomic_add(nr, &sbq->completion_cnt);
	int wakeups = atomic_read(&sbq->wakeup_cnt);
	do {
		unsigned int pending = static_cast<unsigned int>(atomic_read(&sbq->completion_cnt)) -
				       static_cast<unsigned int>(wakeups);
		if (pending < wake_batch)
			return;
	} while (!atomic_try_cmpxchg(&sbq->wakeup_cnt, &wakeups, static_cast<int>(static_cast<unsigned int>(wakeups) + wake_batch)));

	__sbitmap_queue_wake_up(sbq, static_cast<int>(wake_batch));
}

extern "C" void sbitmap_queue_wake_all(struct sbitmap_queue *sbq)
{
	// Pairs with the barrier in setting a waiter's task state, as a free does.
	smp_mb();
	unsigned int wake_index = static_cast<unsigned int>(atomic_read(&sbq->wake_index));
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		struct sbq_wait_state *ws = &sbq->ws[wake_index];
		if (waitqueue_active(&ws->wait))
			wake_up(&ws->wait);
		wake_index = sbq_index_inc(wake_index);
	}
}

extern "C" void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int min_shallow_depth)
{
	sbq->min_shallow_depth = min_shallow_depth;
	sbitmap_queue_update_wake_batch(sbq, sbq->sb.depth);
}

extern "C" void sbitmap_prepare_to_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws,
				       struct sbq_wait *sbq_wait, int state)
{
	if (!sbq_wait->sbq) {
		atomic_inc(&sbq->ws_active);
		sbq_wait->sbq = sbq;
	}
	prepare_to_wait_exclusive(&ws->wait, &sbq_wait->wait, state);
}

extern "C" void sbitmap_finish_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait)
{
	finish_wait(&ws->wait, &sbq_wait->wait);
	if (sbq_wait->sbq) {
		atomic_dec(&sbq->ws_active);
		sbq_wait->sbq = nullptr;
	}
}

extern "C" void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws,
				      struct sbq_wait *sbq_wait)
{
	if (!sbq_wait->sbq) {
		sbq_wait->sbq = sbq;
		atomic_inc(&sbq->ws_active);
		add_wait_queue(&ws->wait, &sbq_wait->wait);
	}
}

extern "C" void sbitmap_del_wait_queue(struct sbq_wait *sbq_wait)
{
	list_del_init(&sbq_wait->wait.entry);
	if (sbq_wait->sbq) {
		atomic_dec(&sbq_wait->sbq->ws_active);
		sbq_wait->sbq = nullptr;
	}
}
