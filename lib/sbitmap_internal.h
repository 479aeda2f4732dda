/* What the bitmap and its queue share inside the library. */
#pragma once

#include <tovek/sbitmap.h>

static inline unsigned int sb_nr_to_index(const struct sbitmap *sb, unsigned int bitnr)
{
	return bitnr >> sb->shift;
}

static inline unsigned int sb_nr_to_bit(const struct sbitmap *sb, unsigned int bitnr)
{
	return bitnr & ((1U << sb->shift) - 1U);
}

/* Bits in word index: all of 2^shift but in the last word. */
static inline unsigned int sb_map_depth(const struct sbitmap *sb, unsigned int index)
{
	if (index == sb->map_nr - 1)
		return sb->depth - (index << sb->shift);
	return 1U << sb->shift;
}

/* Folds the word's cleared bits; whether searching it again can find a bit. */
bool sbitmap_deferred_clear(struct sbitmap_word *map, unsigned int depth, unsigned int alloc_hint, bool wrap);
/* This CPU's hint, replaced by a random bit when it lies beyond depth. */
unsigned int sbitmap_hint_before_get(struct sbitmap *sb, unsigned int depth);
/* Moves this CPU's hint on after an allocation of nr (-1: none) that started at hint. */
void sbitmap_hint_after_get(struct sbitmap *sb, unsigned int depth, unsigned int hint, int nr);
