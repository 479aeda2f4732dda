/*
 * Scalable bitmaps: geometry, allocation and the lazy fold of freed bits.
 * Allocation is lock-free (test-and-set with acquire ordering); only the
 * fold of a word's cleared mask takes its swap_lock, so that two folds
 * cannot lose bits.
 */
#include "sbitmap_internal.h"

#include <tovek/bitmap.h>
#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/find.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <asm/bitops.h>
#include <asm/sysreg.h>
#include <uapi/tovek/errno.h>

/*
 * A starting bit below depth for a CPU's first search.
 * PENDING(random): get_random_u32_below once the random generator exists; the
 * virtual counter stands in. Only the spread of starting points depends
 * on it.
 */
static unsigned int random_below(unsigned int depth)
{
	return depth ? static_cast<unsigned int>(read_sysreg(cntvct_el0) % depth) : 0;
}

/*
 * The hints are one array indexed by CPU number, not a per-CPU allocation
 * (alloc_percpu), so the hints of neighbouring CPUs share a cache line;
 * the queue and the tests index the array directly.
 */
static unsigned int *alloc_hints(gfp_t flags, int node)
{
	return static_cast<unsigned int *>(kzalloc_node(nr_cpu_ids * sizeof(unsigned int), flags, node));
}

static unsigned int *cpu_hint(const struct sbitmap *sb, unsigned int cpu)
{
	return &sbitmap_alloc_hint(sb)[cpu];
}

/* Small maps use fewer bits per word, to spread over about four words. */
static unsigned int sbitmap_calculate_shift(unsigned int depth)
{
	unsigned int shift = 6;
	if (depth >= 4) {
		while ((4U << shift) > depth)
			shift--;
	}
	return shift;
}

extern "C" int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node,
				 bool round_robin, bool alloc_hint)
{
	if (shift < 0)
		shift = static_cast<int>(sbitmap_calculate_shift(depth));
	if (shift > 6)  // 2^shift bits would not fit a word
		return -EINVAL;

	const unsigned int bits_per_word = 1U << shift;
	sb->shift = static_cast<unsigned int>(shift);
	sb->depth = depth;
	// In 64 bits: depth + bits_per_word - 1 may not fit an unsigned int.
	sb->map_nr = static_cast<unsigned int>((static_cast<unsigned long>(depth) + bits_per_word - 1) / bits_per_word);
	sb->round_robin = round_robin;

	if (depth == 0) {
		sb->map = nullptr;
		return 0;
	}

	// One record more, in front of the first word, holds the hints.
	size_t bytes;
	if (__builtin_mul_overflow(static_cast<size_t>(sb->map_nr) + 1, sizeof(struct sbitmap_word), &bytes))
		return -ENOMEM;
	auto *records = static_cast<struct sbitmap_word *>(kvzalloc_node(bytes, flags, node));
	if (!records)
		return -ENOMEM;
	sb->map = records + 1;
	for (unsigned int i = 0; i < sb->map_nr; i++)
		raw_spin_lock_init(&sb->map[i].swap_lock);

	if (alloc_hint) {
		unsigned int *hints = alloc_hints(flags, node);
		if (!hints) {
			kvfree(records);
			sb->map = nullptr;
			return -ENOMEM;
		}
		if (!round_robin) {
			unsigned int cpu;
			for_each_possible_cpu(cpu)
				hints[cpu] = random_below(depth);
		}
		records[0].qv_reserved_depth = reinterpret_cast<unsigned long>(hints);
	}
	return 0;
}

extern "C" void sbitmap_free(struct sbitmap *sb)
{
	if (!sb->map)
		return;
	kfree(sbitmap_alloc_hint(sb));
	kvfree(sb->map - 1);
	sb->map = nullptr;
}

bool sbitmap_deferred_clear(struct sbitmap_word *map, unsigned int depth, unsigned int alloc_hint, bool wrap)
{
	unsigned long flags;
	bool ret;

	raw_spin_lock_irqsave(&map->swap_lock, flags);
	if (READ_ONCE(map->cleared)) {
		// A stable mask first, then out of the word: a bit freed meanwhile waits for the next fold.
		unsigned long mask = xchg(&map->cleared, 0UL);
		atomic64_andnot(static_cast<s64>(mask), reinterpret_cast<atomic64_t *>(&map->word));
		ret = true;
	} else if (depth == 0) {
		ret = false;
	} else {
		// Worth another search only where that search would look.
		unsigned long word_mask = ~0UL >> (BITS_PER_LONG - depth);
		if (!wrap && alloc_hint)
			word_mask &= ~((1UL << alloc_hint) - 1);
		ret = (READ_ONCE(map->word) & word_mask) != word_mask;
	}
	raw_spin_unlock_irqrestore(&map->swap_lock, flags);
	return ret;
}

extern "C" void sbitmap_resize(struct sbitmap *sb, unsigned int depth)
{
	const unsigned int bits_per_word = 1U << sb->shift;

	for (unsigned int i = 0; i < sb->map_nr; i++)
		sbitmap_deferred_clear(&sb->map[i], 0, 0, false);
	sb->depth = depth;
	sb->map_nr = static_cast<unsigned int>((static_cast<unsigned long>(depth) + bits_per_word - 1) / bits_per_word);
}

/* A clear bit of one word below depth, taken from hint on; -1 when there is none. */
static int __sbitmap_get_word(unsigned long *word, unsigned long depth, unsigned int hint, bool wrap)
{
	// Starting at 0 there is nothing to wrap to.
	wrap = wrap && hint;
	for (;;) {
		unsigned long nr = find_next_zero_bit(word, depth, hint);
		if (unlikely(nr >= depth)) {
			if (hint && wrap) {
				hint = 0;
				continue;
			}
			return -1;
		}
		if (!test_and_set_bit_lock(nr, word))
			return static_cast<int>(nr);
		// Someone else took it: look further on.
		hint = static_cast<unsigned int>(nr) + 1;
		if (hint >= depth - 1)
			hint = 0;
	}
}

static int sbitmap_find_bit_in_word(struct sbitmap_word *map, unsigned int depth, unsigned int alloc_hint,
				    bool wrap)
{
	for (;;) {
		int nr = __sbitmap_get_word(&map->word, depth, alloc_hint, wrap);
		if (nr != -1)
			return nr;
		if (!sbitmap_deferred_clear(map, depth, alloc_hint, wrap))
			return -1;
	}
}

/* Up to map_nr words from index, the first from alloc_hint on, the others from bit 0. */
static int sbitmap_find_bit(struct sbitmap *sb, unsigned int depth, unsigned int index, unsigned int alloc_hint,
			    bool wrap)
{
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		int nr = sbitmap_find_bit_in_word(&sb->map[index], min(sb_map_depth(sb, index), depth), alloc_hint,
						  wrap);
		if (nr != -1)
			return nr + static_cast<int>(index << sb->shift);
		alloc_hint = 0;
		if (++index >= sb->map_nr)
			index = 0;
	}
	return -1;
}

unsigned int sbitmap_hint_before_get(struct sbitmap *sb, unsigned int depth)
{
	unsigned int *hint = cpu_hint(sb, raw_smp_processor_id());
	unsigned int h = READ_ONCE(*hint);
	if (unlikely(h >= depth)) {
		h = random_below(depth);
		WRITE_ONCE(*hint, h);
	}
	return h;
}

void sbitmap_hint_after_get(struct sbitmap *sb, unsigned int depth, unsigned int hint, int nr)
{
	unsigned int *cpu_h = cpu_hint(sb, raw_smp_processor_id());
	if (nr == -1) {
		// A full map: a hint is no help.
		WRITE_ONCE(*cpu_h, 0U);
	} else if (static_cast<unsigned int>(nr) == hint || unlikely(sb->round_robin)) {
		// Only a hint that was used moves on.
		hint = static_cast<unsigned int>(nr) + 1;
		if (hint >= depth - 1)
			hint = 0;
		WRITE_ONCE(*cpu_h, hint);
	}
}

extern "C" int sbitmap_get(struct sbitmap *sb)
{
	if (WARN_ON_ONCE(!sbitmap_alloc_hint(sb)))
		return -1;

	const unsigned int depth = READ_ONCE(sb->depth);
	const unsigned int hint = sbitmap_hint_before_get(sb, depth);
	const unsigned int index = sb_nr_to_index(sb, hint);
	int nr;
	// Round robin continues inside the hint's word; otherwise the hint
	// only picks the word, searched whole.
	if (sb->round_robin)
		nr = sbitmap_find_bit(sb, ~0U, index, sb_nr_to_bit(sb, hint), false);
	else
		nr = sbitmap_find_bit(sb, ~0U, index, 0, true);
	sbitmap_hint_after_get(sb, depth, hint, nr);
	return nr;
}

extern "C" int sbitmap_get_shallow(struct sbitmap *sb, unsigned long shallow_depth)
{
	if (WARN_ON_ONCE(!sbitmap_alloc_hint(sb)))
		return -1;

	const unsigned int depth = READ_ONCE(sb->depth);
	const unsigned int hint = sbitmap_hint_before_get(sb, depth);
	const unsigned int limit = static_cast<unsigned int>(min(shallow_depth, static_cast<unsigned long>(~0U)));
	int nr = sbitmap_find_bit(sb, limit, sb_nr_to_index(sb, hint), sb_nr_to_bit(sb, hint), true);
	sbitmap_hint_after_get(sb, depth, hint, nr);
	return nr;
}

extern "C" bool sbitmap_any_bit_set(const struct sbitmap *sb)
{
	for (unsigned int i = 0; i < sb->map_nr; i++)
		if (READ_ONCE(sb->map[i].word) & ~READ_ONCE(sb->map[i].cleared))
			return true;
	return false;
}

extern "C" unsigned int __sbitmap_weight(const struct sbitmap *sb, bool set)
{
	unsigned int weight = 0;
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		const struct sbitmap_word *word = &sb->map[i];
		unsigned long bits = set ? READ_ONCE(word->word) : READ_ONCE(word->cleared);
		weight += bitmap_weight(&bits, sb_map_depth(sb, i));
	}
	return weight;
}

extern "C" unsigned int sbitmap_weight(const struct sbitmap *sb)
{
	return __sbitmap_weight(sb, true) - __sbitmap_weight(sb, false);
}
