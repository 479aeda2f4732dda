/*
 * Scalable bitmaps and their queues: the geometry chosen for a depth,
 * allocation through the hints, the lazy fold of freed bits, batch
 * allocation, the wake batch arithmetic and wake-ups that take the wait
 * queues in turn, and allocators on several CPUs never sharing a bit.
 */
#include "../../arch/arm64/kernel/tests/secondary_harness.h"
#include <tovek/gfp.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/sbitmap.h>
#include <tovek/sched.h>
#include <tovek/string.h>
#include <asm/processor.h>
#include <uapi/tovek/errno.h>

namespace {

/* A queue for one test, freed at its end. */
struct test_queue {
	struct sbitmap_queue q;
	int err;
	explicit test_queue(unsigned int depth, int shift = -1, bool round_robin = false)
	{
		memset(&q, 0, sizeof(q));
		err = sbitmap_queue_init_node(&q, depth, shift, round_robin, GFP_KERNEL, NUMA_NO_NODE);
	}
	~test_queue()
	{
		if (!err)
			sbitmap_queue_free(&q);
	}
	test_queue(const test_queue &) = delete;
	test_queue &operator=(const test_queue &) = delete;

	unsigned int &hint()
	{
		return sbitmap_alloc_hint(&q.sb)[raw_smp_processor_id()];
	}
	/* Takes every bit; how many there were. */
	int fill()
	{
		int n = 0;
		while (__sbitmap_queue_get(&q) >= 0)
			n++;
		return n;
	}
};

struct geometry_case {
	unsigned int depth;
	int shift;  // asked for
	int err;
	unsigned int want_shift;
	unsigned int want_map_nr;
	unsigned int last_word_bits;
};

const geometry_case geometry_cases[] = {
	{ 100, -1, 0, 4, 7, 4 },   // 6 words of 16 and one of 4
	{ 3, -1, 0, 6, 1, 3 },     // too small to spread
	{ 4, -1, 0, 0, 4, 1 },
	{ 7, -1, 0, 0, 7, 1 },
	{ 8, -1, 0, 1, 4, 2 },
	{ 31, -1, 0, 2, 8, 3 },
	{ 63, -1, 0, 3, 8, 7 },
	{ 128, -1, 0, 5, 4, 32 },
	{ 255, -1, 0, 5, 8, 31 },
	{ 256, -1, 0, 6, 4, 64 },
	{ 1000, 3, 0, 3, 125, 8 },
	{ 64, 7, -EINVAL, 0, 0, 0 },  // 128 bits do not fit a word
	{ 0, -1, 0, 6, 0, 0 },        // no words at all
};

} // namespace

KTEST_TABLE(sbitmap, geometry_follows_the_depth, geometry_cases, c)
{
	struct sbitmap sb;
	memset(&sb, 0, sizeof(sb));
	int err = sbitmap_init_node(&sb, c.depth, c.shift, GFP_KERNEL, NUMA_NO_NODE, false, true);
	ASSERT_EQ(err, c.err);
	if (err)
		return;
	EXPECT_EQ(sb.shift, c.want_shift);
	EXPECT_EQ(sb.map_nr, c.want_map_nr);
	EXPECT_EQ(sb.depth, c.depth);
	if (c.depth == 0) {
		EXPECT_TRUE(sb.map == nullptr);
		EXPECT_TRUE(sbitmap_alloc_hint(&sb) == nullptr);
	} else {
		// The words are cache-line records, each CPU's hint below the depth.
		EXPECT_EQ(reinterpret_cast<unsigned long>(sb.map) % SB_CACHELINE_BYTES, 0UL);
		ASSERT_TRUE(sbitmap_alloc_hint(&sb) != nullptr);
		EXPECT_LT(sbitmap_alloc_hint(&sb)[raw_smp_processor_id()], c.depth);
		// Every bit can be had once, and the last word holds only its share.
		unsigned int got = 0;
		while (sbitmap_get(&sb) >= 0)
			got++;
		EXPECT_EQ(got, c.depth);
		EXPECT_EQ(__builtin_popcountl(sb.map[sb.map_nr - 1].word), static_cast<int>(c.last_word_bits));
	}
	sbitmap_free(&sb);
}

KTEST(sbitmap, full_map_fails_and_resets_the_hint)
{
	test_queue tq(100);
	ASSERT_EQ(tq.err, 0);
	EXPECT_EQ(tq.fill(), 100);
	EXPECT_EQ(sbitmap_weight(&tq.q.sb), 100U);
	tq.hint() = 37;
	EXPECT_EQ(__sbitmap_queue_get(&tq.q), -1);
	EXPECT_EQ(tq.hint(), 0U);
}

/*
 * A free goes to the cleared mask first: the word still shows the bit
 * taken until a search finds the word full and folds the mask back.
 */
KTEST(sbitmap, freed_bit_waits_in_cleared_until_a_search_folds_it)
{
	test_queue tq(64, 6);
	ASSERT_EQ(tq.err, 0);
	ASSERT_EQ(tq.fill(), 64);
	sbitmap_queue_clear(&tq.q, 5, raw_smp_processor_id());
	struct sbitmap_word *w = &tq.q.sb.map[0];
	EXPECT_TRUE(w->word & (1UL << 5));
	EXPECT_EQ(w->cleared, 1UL << 5);
	EXPECT_EQ(sbitmap_weight(&tq.q.sb), 63U);
	EXPECT_EQ(__sbitmap_weight(&tq.q.sb, false), 1U);
	EXPECT_EQ(tq.hint(), 5U);  // the freeing CPU starts there next time

	EXPECT_EQ(__sbitmap_queue_get(&tq.q), 5);
	EXPECT_EQ(w->cleared, 0UL);
	EXPECT_EQ(w->word, ~0UL);
	EXPECT_EQ(__sbitmap_queue_get(&tq.q), -1);

	// Resizing folds too.
	sbitmap_queue_clear(&tq.q, 9, raw_smp_processor_id());
	sbitmap_queue_resize(&tq.q, 64);
	EXPECT_EQ(w->cleared, 0UL);
	EXPECT_FALSE(w->word & (1UL << 9));
}

KTEST(sbitmap, weight_and_any_bit_set_count_what_is_in_use)
{
	test_queue tq(40);
	ASSERT_EQ(tq.err, 0);
	EXPECT_FALSE(sbitmap_any_bit_set(&tq.q.sb));
	int a = __sbitmap_queue_get(&tq.q), b = __sbitmap_queue_get(&tq.q);
	ASSERT_TRUE(a >= 0 && b >= 0 && a != b);
	EXPECT_TRUE(sbitmap_any_bit_set(&tq.q.sb));
	EXPECT_EQ(sbitmap_weight(&tq.q.sb), 2U);
	sbitmap_queue_clear(&tq.q, static_cast<unsigned int>(a), raw_smp_processor_id());
	sbitmap_queue_clear(&tq.q, static_cast<unsigned int>(b), raw_smp_processor_id());
	EXPECT_FALSE(sbitmap_any_bit_set(&tq.q.sb));
	EXPECT_EQ(sbitmap_weight(&tq.q.sb), 0U);
	EXPECT_EQ(__sbitmap_weight(&tq.q.sb, true), 2U);
}

/* Round robin hands out bits in order after the last one, even past a freed lower bit. */
KTEST(sbitmap, round_robin_allocates_in_order)
{
	test_queue tq(32, -1, true);
	ASSERT_EQ(tq.err, 0);
	EXPECT_EQ(tq.hint(), 0U);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(__sbitmap_queue_get(&tq.q), i);
	sbitmap_queue_clear(&tq.q, 0, raw_smp_processor_id());
	EXPECT_EQ(tq.hint(), 5U);  // a free does not move a round-robin hint
	EXPECT_EQ(__sbitmap_queue_get(&tq.q), 5);
	unsigned int offset;
	EXPECT_EQ(__sbitmap_queue_get_batch(&tq.q, 4, &offset), 0UL);
}

/* Each word gives at most its first shallow_depth bits. */
KTEST(sbitmap, shallow_gets_use_the_first_bits_of_each_word)
{
	test_queue tq(32, 3);  // 4 words of 8
	ASSERT_EQ(tq.err, 0);
	sbitmap_queue_min_shallow_depth(&tq.q, 2);
	int n = 0;
	int nr;
	while ((nr = __sbitmap_queue_get_shallow(&tq.q, 2)) >= 0) {
		EXPECT_LT(nr % 8, 2);
		n++;
	}
	EXPECT_EQ(n, 8);
	EXPECT_EQ(__sbitmap_queue_get(&tq.q), 2);  // the deep bits are still there
}

/* Shrinking keeps allocations below the new depth; growing back within the words is allowed. */
KTEST(sbitmap, resize_limits_and_restores_the_depth)
{
	test_queue tq(64, 4);
	ASSERT_EQ(tq.err, 0);
	sbitmap_queue_resize(&tq.q, 10);
	EXPECT_EQ(tq.q.sb.map_nr, 1U);
	EXPECT_EQ(tq.fill(), 10);
	sbitmap_queue_resize(&tq.q, 64);
	EXPECT_EQ(tq.q.sb.map_nr, 4U);
	EXPECT_EQ(tq.fill(), 54);
}

KTEST(sbitmap, get_batch_takes_consecutive_bits_of_one_word)
{
	test_queue tq(128, 6);
	ASSERT_EQ(tq.err, 0);
	tq.hint() = 0;
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(__sbitmap_queue_get(&tq.q), i);
	tq.hint() = 0;
	unsigned int offset = 99;
	EXPECT_EQ(__sbitmap_queue_get_batch(&tq.q, 8, &offset), 0xffUL);
	EXPECT_EQ(offset, 4U);
	EXPECT_EQ(tq.q.sb.map[0].word, 0xfffUL);

	// A freed bit in the cleared mask is folded first and taken again.
	sbitmap_queue_clear(&tq.q, 2, raw_smp_processor_id());
	tq.hint() = 0;
	EXPECT_EQ(__sbitmap_queue_get_batch(&tq.q, 1, &offset), 1UL);
	EXPECT_EQ(offset, 2U);

	// A whole word at once.
	tq.hint() = 64;
	EXPECT_EQ(__sbitmap_queue_get_batch(&tq.q, 64, &offset), ~0UL);
	EXPECT_EQ(offset, 64U);
	// Nothing left that fits 60 in a row.
	EXPECT_EQ(__sbitmap_queue_get_batch(&tq.q, 60, &offset), 0UL);

	// Freed in a batch: straight out of the words, not through cleared.
	int tags[] = { 104, 105, 170 };  // offset 100: bits 4, 5 and 70
	sbitmap_queue_clear_batch(&tq.q, 100, tags, 3);
	EXPECT_EQ(tq.q.sb.map[0].word, 0xfcfUL);
	EXPECT_EQ(tq.q.sb.map[1].word, ~(1UL << 6));
	EXPECT_EQ(tq.q.sb.map[0].cleared, 0UL);
	EXPECT_EQ(tq.hint(), 70U);

	// A queue without words has no hints to start from: nothing to give.
	test_queue empty(0);
	ASSERT_EQ(empty.err, 0);
	EXPECT_EQ(__sbitmap_queue_get_batch(&empty.q, 4, &offset), 0UL);
}

KTEST(sbitmap, map_without_hints_refuses_to_allocate)
{
	struct sbitmap sb;
	memset(&sb, 0, sizeof(sb));
	ASSERT_EQ(sbitmap_init_node(&sb, 16, -1, GFP_KERNEL, NUMA_NO_NODE, false, false), 0);
	EXPECT_TRUE(sbitmap_alloc_hint(&sb) == nullptr);
	ktest_capture_start();
	EXPECT_EQ(sbitmap_get(&sb), -1);
	EXPECT_EQ(sbitmap_get(&sb), -1);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: "), 1);  // once only
	EXPECT_EQ(sbitmap_weight(&sb), 0U);
	sbitmap_free(&sb);
}

namespace {

struct wake_batch_case {
	unsigned int depth;
	int shift;
	unsigned int min_shallow;  // 0: not set
	unsigned int want;
};

const wake_batch_case wake_batch_cases[] = {
	{ 32, -1, 0, 4 },     // 32 / 8
	{ 256, -1, 0, 8 },    // capped at 8
	{ 8, -1, 0, 1 },      // at least 1
	{ 1, -1, 0, 1 },
	{ 100, -1, 4, 3 },    // 6 words of 16 give 4 each, the last 4: 28 / 8
	{ 100, -1, 2, 1 },    // 6 * 2 + 2 = 14
	{ 64, 6, 16, 2 },     // one word, 16 usable
	{ 1000, 6, 8, 8 },    // 15 * 8 + 8 = 128: capped
};

} // namespace

KTEST_TABLE(sbitmap, wake_batch_counts_the_usable_bits, wake_batch_cases, c)
{
	test_queue tq(c.depth, c.shift);
	ASSERT_EQ(tq.err, 0);
	if (c.min_shallow)
		sbitmap_queue_min_shallow_depth(&tq.q, c.min_shallow);
	EXPECT_EQ(tq.q.wake_batch, c.want);
}

KTEST(sbitmap, wake_batch_follows_resizes_and_sharing)
{
	test_queue tq(256);
	ASSERT_EQ(tq.err, 0);
	EXPECT_EQ(tq.q.wake_batch, 8U);
	sbitmap_queue_resize(&tq.q, 24);
	EXPECT_EQ(tq.q.wake_batch, 3U);
	sbitmap_queue_resize(&tq.q, 256);
	sbitmap_queue_recalculate_wake_batch(&tq.q, 4);  // 64 each
	EXPECT_EQ(tq.q.wake_batch, 8U);
	sbitmap_queue_recalculate_wake_batch(&tq.q, 5);  // 52 each
	EXPECT_EQ(tq.q.wake_batch, 6U);

	test_queue small(16);
	ASSERT_EQ(small.err, 0);
	sbitmap_queue_recalculate_wake_batch(&small.q, 4);  // 4 each
	EXPECT_EQ(small.q.wake_batch, 1U);
}

namespace {

/*
 * Waiters that note their wake-up and leave their queue, as a sleeper
 * woken by the scheduler would; which queue each sits on is recorded.
 */
struct test_waiter {
	struct sbq_wait w;
	int queue;
	int wakes;
};

int note_wake(struct wait_queue_entry *entry, unsigned int mode, int flags, void *key)
{
	auto *waiter = container_of(container_of(entry, struct sbq_wait, wait), struct test_waiter, w);
	waiter->wakes++;
	list_del_init(&entry->entry);
	return 1;
}

/* per_queue[i] waiters on queue i of tq. */
struct waiter_set {
	test_queue &tq;
	test_waiter waiters[64];
	int nr = 0;

	waiter_set(test_queue &q, const int per_queue[SBQ_WAIT_QUEUES]) : tq(q)
	{
		for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
			for (int j = 0; j < per_queue[i]; j++) {
				test_waiter *tw = &waiters[nr++];
				tw->w.sbq = nullptr;
				init_waitqueue_func_entry(&tw->w.wait, note_wake);
				tw->queue = i;
				tw->wakes = 0;
				sbitmap_prepare_to_wait(&tq.q, &tq.q.ws[i], &tw->w, TSTATE_UNINTERRUPTIBLE);
			}
		}
		// Preparing sets the task state; this test task does not sleep.
		__set_current_state(TSTATE_RUNNING);
	}
	~waiter_set()
	{
		for (int i = 0; i < nr; i++)
			sbitmap_finish_wait(&tq.q, &tq.q.ws[waiters[i].queue], &waiters[i].w);
	}
	waiter_set(const waiter_set &) = delete;
	waiter_set &operator=(const waiter_set &) = delete;

	/* Wake-ups seen by the waiters of queue q. */
	int woken_on(int q) const
	{
		int n = 0;
		for (int i = 0; i < nr; i++)
			if (waiters[i].queue == q)
				n += waiters[i].wakes;
		return n;
	}
	int woken() const
	{
		int n = 0;
		for (int i = 0; i < nr; i++)
			n += waiters[i].wakes;
		return n;
	}
};

} // namespace

/*
 * Depth 32 gives a wake batch of 4: three frees wake nobody, the fourth
 * wakes 4 waiters of the queue at wake_index, and each further batch the
 * next queue, round all eight.
 */
KTEST(sbitmap, each_wake_batch_of_frees_wakes_the_next_queue)
{
	test_queue tq(32);
	ASSERT_EQ(tq.err, 0);
	ASSERT_EQ(tq.q.wake_batch, 4U);
	ASSERT_EQ(tq.fill(), 32);
	static const int four_each[SBQ_WAIT_QUEUES] = { 4, 4, 4, 4, 4, 4, 4, 4 };
	waiter_set ws(tq, four_each);
	EXPECT_EQ(atomic_read(&tq.q.ws_active), 32);

	for (int round = 0; round < SBQ_WAIT_QUEUES; round++) {
		for (int k = 0; k < 3; k++)
			sbitmap_queue_clear(&tq.q, static_cast<unsigned int>(round * 4 + k), raw_smp_processor_id());
		if (!EXPECT_EQ(ws.woken(), round * 4))
			return;
		sbitmap_queue_clear(&tq.q, static_cast<unsigned int>(round * 4 + 3), raw_smp_processor_id());
		EXPECT_EQ(ws.woken(), (round + 1) * 4);
		EXPECT_EQ(ws.woken_on(round), 4);
		EXPECT_EQ(atomic_read(&tq.q.wake_index), (round + 1) % SBQ_WAIT_QUEUES);
	}
	EXPECT_EQ(atomic_read(&tq.q.completion_cnt), 32);
	EXPECT_EQ(atomic_read(&tq.q.wakeup_cnt), 32);
}

/* A batch larger than a queue's waiters goes on to the next queues, skipping empty ones. */
KTEST(sbitmap, a_batch_spreads_over_queues_with_fewer_waiters)
{
	test_queue tq(64, 3);  // wake batch 8
	ASSERT_EQ(tq.err, 0);
	ASSERT_EQ(tq.q.wake_batch, 8U);
	ASSERT_EQ(tq.fill(), 64);
	static const int uneven[SBQ_WAIT_QUEUES] = { 3, 0, 2, 0, 0, 6, 0, 1 };
	waiter_set ws(tq, uneven);

	int tags[8] = { 0, 1, 2, 3, 4, 5, 6, 7 };
	sbitmap_queue_clear_batch(&tq.q, 0, tags, 8);  // one batch at once
	EXPECT_EQ(ws.woken_on(0), 3);
	EXPECT_EQ(ws.woken_on(2), 2);
	EXPECT_EQ(ws.woken_on(5), 3);
	EXPECT_EQ(ws.woken(), 8);
	EXPECT_EQ(atomic_read(&tq.q.wake_index), 6);

	// The next batch starts after queue 5, so queue 7 before the rest of 5.
	for (int i = 8; i < 16; i++)
		sbitmap_queue_clear(&tq.q, static_cast<unsigned int>(i), raw_smp_processor_id());
	EXPECT_EQ(ws.woken_on(7), 1);
	EXPECT_EQ(ws.woken_on(5), 6);
	EXPECT_EQ(ws.woken(), 12);
}

/* Frees with nobody registered are not counted toward a batch. */
KTEST(sbitmap, frees_without_waiters_do_not_build_up_a_batch)
{
	test_queue tq(32);
	ASSERT_EQ(tq.err, 0);
	ASSERT_EQ(tq.fill(), 32);
	for (unsigned int i = 0; i < 8; i++)
		sbitmap_queue_clear(&tq.q, i, raw_smp_processor_id());
	EXPECT_EQ(atomic_read(&tq.q.completion_cnt), 0);

	static const int one[SBQ_WAIT_QUEUES] = { 1, 0, 0, 0, 0, 0, 0, 0 };
	waiter_set ws(tq, one);
	sbitmap_queue_clear(&tq.q, 8, raw_smp_processor_id());
	EXPECT_EQ(ws.woken(), 0);
}

KTEST(sbitmap, wake_all_wakes_one_waiter_per_active_queue)
{
	test_queue tq(32);
	ASSERT_EQ(tq.err, 0);
	static const int some[SBQ_WAIT_QUEUES] = { 2, 0, 3, 1, 0, 0, 0, 2 };
	waiter_set ws(tq, some);
	sbitmap_queue_wake_all(&tq.q);
	for (int q = 0; q < SBQ_WAIT_QUEUES; q++)
		EXPECT_EQ(ws.woken_on(q), some[q] ? 1 : 0);
}

KTEST(sbitmap, waiters_are_counted_once_while_registered)
{
	test_queue tq(32);
	ASSERT_EQ(tq.err, 0);
	DEFINE_SBQ_WAIT(wait);
	struct sbq_wait_state *ws = &tq.q.ws[3];
	sbitmap_prepare_to_wait(&tq.q, ws, &wait, TSTATE_UNINTERRUPTIBLE);
	sbitmap_prepare_to_wait(&tq.q, ws, &wait, TSTATE_UNINTERRUPTIBLE);  // a retry
	__set_current_state(TSTATE_RUNNING);
	EXPECT_EQ(atomic_read(&tq.q.ws_active), 1);
	EXPECT_TRUE(waitqueue_active(&ws->wait));
	sbitmap_finish_wait(&tq.q, ws, &wait);
	EXPECT_EQ(atomic_read(&tq.q.ws_active), 0);
	EXPECT_FALSE(waitqueue_active(&ws->wait));
	EXPECT_TRUE(wait.sbq == nullptr);

	sbitmap_add_wait_queue(&tq.q, ws, &wait);
	sbitmap_add_wait_queue(&tq.q, ws, &wait);  // already registered: nothing
	EXPECT_EQ(atomic_read(&tq.q.ws_active), 1);
	EXPECT_TRUE(waitqueue_active(&ws->wait));
	{
		unsigned long flags;
		spin_lock_irqsave(&ws->wait.lock, flags);
		sbitmap_del_wait_queue(&wait);
		spin_unlock_irqrestore(&ws->wait.lock, flags);
	}
	EXPECT_EQ(atomic_read(&tq.q.ws_active), 0);
	EXPECT_FALSE(waitqueue_active(&ws->wait));
}

namespace {

/*
 * CPUs taking and freeing bits at once, all starting in the same word,
 * each holding up to three; an owner table catches a bit handed out
 * twice. Frees go straight into the words (a batch of one), so no search
 * finds a word full and folds it under its swap_lock: until per-CPU areas
 * exist, CPUs contending for a spinlock share its queue nodes, which only
 * holds for one CPU at a time.
 */
struct race {
	test_queue *tq;
	int owner[128];
	int doubles;
	int failures;
	int ready;  // CPUs at the start line
	int cpus;
	int done;
	static constexpr int rounds = 50000;
	static constexpr int held_max = 3;
};

void give_back(race *r, int nr)
{
	__atomic_store_n(&r->owner[nr], 0, __ATOMIC_RELEASE);
	sbitmap_queue_clear_batch(&r->tq->q, 0, &nr, 1);
}

void take_and_free(void *arg)
{
	auto *r = static_cast<race *>(arg);
	const int me = static_cast<int>(raw_smp_processor_id()) + 1;
	int held[race::held_max];
	int nr_held = 0;
	// Start together, so that the rounds overlap.
	__atomic_fetch_add(&r->ready, 1, __ATOMIC_ACQ_REL);
	while (__atomic_load_n(&r->ready, __ATOMIC_ACQUIRE) < r->cpus)
		cpu_relax();
	for (int i = 0; i < race::rounds; i++) {
		int nr = __sbitmap_queue_get(&r->tq->q);
		if (nr < 0) {
			__atomic_fetch_add(&r->failures, 1, __ATOMIC_RELAXED);
			continue;
		}
		if (__atomic_exchange_n(&r->owner[nr], me, __ATOMIC_ACQ_REL))
			__atomic_fetch_add(&r->doubles, 1, __ATOMIC_RELAXED);
		held[nr_held++] = nr;
		if (nr_held == race::held_max) {
			give_back(r, held[0]);
			held[0] = held[1];
			held[1] = held[2];
			nr_held--;
		}
	}
	while (nr_held)
		give_back(r, held[--nr_held]);
	__atomic_fetch_add(&r->done, 1, __ATOMIC_RELEASE);
}

} // namespace

KTEST(sbitmap, cpus_allocating_at_once_never_share_a_bit)
{
	unsigned int secondaries = ktest_secondary_cpus();
	if (secondaries == 0) {
		ktest_skip(t, "needs secondary CPUs");
		return;
	}
	secondaries = min(secondaries, 3U);
	test_queue tq(128, 6);
	ASSERT_EQ(tq.err, 0);
	for (unsigned int cpu = 0; cpu <= secondaries; cpu++)
		sbitmap_alloc_hint(&tq.q.sb)[cpu] = 0;
	static race r;
	memset(&r, 0, sizeof(r));
	r.tq = &tq;
	r.cpus = static_cast<int>(secondaries) + 1;
	for (unsigned int cpu = 1; cpu <= secondaries; cpu++)
		ASSERT_EQ(ktest_start_secondary(cpu, take_and_free, &r), 0);
	take_and_free(&r);
	for (unsigned int cpu = 1; cpu <= secondaries; cpu++)
		ASSERT_TRUE(ktest_wait_secondary(cpu, 10000));
	EXPECT_EQ(r.done, r.cpus);
	EXPECT_EQ(r.doubles, 0);
	EXPECT_EQ(r.failures, 0);  // never more than 12 of 128 bits held
	EXPECT_EQ(sbitmap_weight(&tq.q.sb), 0U);
	EXPECT_EQ(tq.fill(), 128);  // nothing lost either
}
