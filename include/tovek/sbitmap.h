/*
 * Scalable bitmaps: small integers (tags) handed out to many CPUs at once
 * without one hot cache line. The bits are spread over cache-line words
 * of 2^shift bits each, every CPU starts searching at its own hint, and
 * a freed bit is first noted in the word's "cleared" mask, folded back
 * into the word only when a search finds the word full.
 *
 * The queue adds waiting: eight wait queues for allocators that found the
 * map full, and a batching rule that, for every wake_batch frees, wakes up
 * to wake_batch waiters, taking the queues in turn.
 *
 * PENDING(vfs): sbitmap_show, sbitmap_bitmap_show and sbitmap_queue_show, with
 * the seq_file interface of the file-system core.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/gfp_types.h>
#include <tovek/spinlock.h>
#include <tovek/types.h>
#include <tovek/wait.h>

#define SBQ_WAIT_QUEUES 8
#define SBQ_WAKE_BATCH 8

/* The line a word record's fields are laid out by. */
#define SB_CACHELINE_BYTES 64

/*
 * One word of the map: allocated bits in word, bits freed but not yet
 * folded back in cleared, each on a line of its own so that allocators
 * scanning word and CPUs freeing into cleared do not share a line.
 */
struct sbitmap_word {
	/*
	 * Reserved. Only the record in front of the first word uses it: it
	 * holds the map's allocation hints (see sbitmap_alloc_hint).
	 */
	unsigned long qv_reserved_depth;
	__aligned(SB_CACHELINE_BYTES) unsigned long word;
	__aligned(SB_CACHELINE_BYTES) unsigned long cleared;
	raw_spinlock_t swap_lock;  // serialises folding cleared into word
} __aligned(SB_CACHELINE_BYTES);
static_assert(__builtin_offsetof(struct sbitmap_word, word) == SB_CACHELINE_BYTES);
static_assert(__builtin_offsetof(struct sbitmap_word, cleared) == 2 * SB_CACHELINE_BYTES);
static_assert(sizeof(struct sbitmap_word) == 3 * SB_CACHELINE_BYTES);

struct sbitmap {
	unsigned int depth;   // usable bits
	unsigned int shift;   // log2 of the bits used per word
	unsigned int map_nr;  // words: depth / 2^shift, rounded up
	bool round_robin;     // allocate strictly in order after the last allocation
	struct sbitmap_word *map;  // map_nr words, after the record holding the hints
};

/* Each CPU's next starting bit, indexed by CPU number; NULL for a map without hints or words. */
static inline unsigned int *sbitmap_alloc_hint(const struct sbitmap *sb)
{
	return sb->map ? reinterpret_cast<unsigned int *>(sb->map[-1].qv_reserved_depth) : nullptr;
}

struct sbq_wait_state {
	atomic_t qv_reserved_wait_cnt;  // reserved; nothing uses it
	wait_queue_head_t wait;
} __aligned(SB_CACHELINE_BYTES);
static_assert(sizeof(struct sbq_wait_state) == SB_CACHELINE_BYTES);

struct sbitmap_queue {
	struct sbitmap sb;
	atomic_t completion_cnt;  // frees counted
	atomic_t wakeup_cnt;      // frees already turned into wake-ups
	unsigned int wake_batch;  // 1..SBQ_WAKE_BATCH
	atomic_t wake_index;      // the queue to try first
	struct sbq_wait_state *ws;
	atomic_t ws_active;       // registered waiters
	bool qv_reserved_round_robin;  // reserved; the map's round_robin decides
	unsigned int min_shallow_depth;  // smallest shallow depth any caller uses; ~0 until set
};

/* A waiter: the queue it is counted on (or NULL) and its wait-queue entry. */
struct sbq_wait {
	struct sbitmap_queue *sbq;
	struct wait_queue_entry wait;
};

/* A waiter for the current task, woken (and dequeued) through the wait queue. */
#define DEFINE_SBQ_WAIT(name)                                                                 \
	struct sbq_wait name = { nullptr,                                                     \
				 { 0, current, autoremove_wake_function, LIST_HEAD_INIT((name).wait.entry) } }

extern "C" {
/*
 * A map of depth bits with words of 2^shift bits (shift < 0: chosen from
 * the depth), with per-CPU hints when alloc_hint is true. 0, -EINVAL for
 * 2^shift > 64, or -ENOMEM with nothing left allocated.
 */
[[nodiscard]] int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node,
				    bool round_robin, bool alloc_hint);
void sbitmap_free(struct sbitmap *sb);
/* Folds every word's cleared bits and sets the depth; never beyond the words allocated at init. */
void sbitmap_resize(struct sbitmap *sb, unsigned int depth);
/* A free bit, starting at this CPU's hint; -1 when none is free. */
int sbitmap_get(struct sbitmap *sb);
/* The same, using at most the first shallow_depth bits of every word. */
int sbitmap_get_shallow(struct sbitmap *sb, unsigned long shallow_depth);
/* Whether some bit is allocated and not freed. */
bool sbitmap_any_bit_set(const struct sbitmap *sb);
/* Set bits over the words' usable bits: of word (set) or of cleared. */
unsigned int __sbitmap_weight(const struct sbitmap *sb, bool set);
/* Bits in use: allocated and not freed. */
unsigned int sbitmap_weight(const struct sbitmap *sb);

[[nodiscard]] int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift,
					  bool round_robin, gfp_t flags, int node);
void sbitmap_queue_free(struct sbitmap_queue *sbq);
void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth);
int __sbitmap_queue_get(struct sbitmap_queue *sbq);
int __sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth);
/* Up to nr_tags consecutive bits of one word: a mask whose bit 0 is bit *offset; 0 for none. */
unsigned long __sbitmap_queue_get_batch(struct sbitmap_queue *sbq, int nr_tags, unsigned int *offset);
/* Frees bit nr through the cleared mask, wakes by the batch rule, and makes nr cpu's hint. */
void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu);
/* Frees tags[i] - offset straight in the words, wakes, and makes the last one this CPU's hint. */
void sbitmap_queue_clear_batch(struct sbitmap_queue *sbq, int offset, int *tags, int nr_tags);
/* The wake batch for a map shared by users users. */
void sbitmap_queue_recalculate_wake_batch(struct sbitmap_queue *sbq, unsigned int users);
void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int min_shallow_depth);
/* Accounts nr frees and wakes waiters by the batch rule. */
void sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr);
/* Wakes one waiter on each active wait queue. */
void sbitmap_queue_wake_all(struct sbitmap_queue *sbq);

void sbitmap_prepare_to_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait,
			     int state);
void sbitmap_finish_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait);
void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait);
/* Takes the entry off its queue; the caller holds that queue's lock (a wake callback does). */
void sbitmap_del_wait_queue(struct sbq_wait *sbq_wait);
}
