/*
 * Node masks: one bit per memory node, MAX_NUMNODES of them in one word.
 * The macros take the mask itself (not its address), as the callers
 * write node_set(nid, mask).
 */
#pragma once

#include <tovek/bitmap.h>

#define MAX_NUMNODES 8
/* "Any node": callers with no placement preference pass this. */
#define NUMA_NO_NODE (-1)

struct nodemask {
	unsigned long bits[BITS_TO_LONGS(MAX_NUMNODES)];
};
typedef struct nodemask nodemask_t;
static_assert(sizeof(nodemask_t) == sizeof(unsigned long), "eight nodes fit one word");

#define NODE_MASK_NONE (nodemask_t{ { 0UL } })
#define NODE_MASK_ALL (nodemask_t{ { BITMAP_LAST_WORD_MASK(MAX_NUMNODES) } })

extern "C" {
/* The next set node after node, wrapping to the first; MAX_NUMNODES when empty. */
int __next_node_in(int node, const nodemask_t *srcp);
/* A set node chosen uniformly, or NUMA_NO_NODE (-1) when the mask is empty. */
int node_random(const nodemask_t *maskp);
}

static inline void __node_set(int node, nodemask_t *dstp)
{
	if (static_cast<unsigned int>(node) < MAX_NUMNODES)
		set_bit(static_cast<unsigned int>(node), dstp->bits);
}

static inline void __node_clear(int node, nodemask_t *dstp)
{
	if (static_cast<unsigned int>(node) < MAX_NUMNODES)
		clear_bit(static_cast<unsigned int>(node), dstp->bits);
}

static inline bool __node_isset(int node, const nodemask_t *srcp)
{
	return static_cast<unsigned int>(node) < MAX_NUMNODES &&
	       test_bit(static_cast<unsigned int>(node), srcp->bits);
}

static inline unsigned int __first_node(const nodemask_t *srcp)
{
	return static_cast<unsigned int>(find_first_bit(srcp->bits, MAX_NUMNODES));
}

/* n may be -1, to start at node 0: it wraps to 0 as an unsigned long. */
static inline unsigned int __next_node(int n, const nodemask_t *srcp)
{
	return static_cast<unsigned int>(find_next_bit(srcp->bits, MAX_NUMNODES, static_cast<unsigned long>(n) + 1));
}

static inline unsigned int __first_unset_node(const nodemask_t *maskp)
{
	return static_cast<unsigned int>(find_first_zero_bit(maskp->bits, MAX_NUMNODES));
}

#define node_set(node, dst) __node_set((node), &(dst))
#define node_clear(node, dst) __node_clear((node), &(dst))
#define node_isset(node, mask) __node_isset((node), &(mask))
#define nodes_clear(dst) bitmap_zero((dst).bits, MAX_NUMNODES)
#define nodes_setall(dst) bitmap_fill((dst).bits, MAX_NUMNODES)
#define nodes_and(dst, src1, src2) bitmap_and((dst).bits, (src1).bits, (src2).bits, MAX_NUMNODES)
#define nodes_or(dst, src1, src2) bitmap_or((dst).bits, (src1).bits, (src2).bits, MAX_NUMNODES)
#define nodes_andnot(dst, src1, src2) bitmap_andnot((dst).bits, (src1).bits, (src2).bits, MAX_NUMNODES)
#define nodes_equal(src1, src2) bitmap_equal((src1).bits, (src2).bits, MAX_NUMNODES)
#define nodes_intersects(src1, src2) bitmap_intersects((src1).bits, (src2).bits, MAX_NUMNODES)
#define nodes_subset(src1, src2) bitmap_subset((src1).bits, (src2).bits, MAX_NUMNODES)
#define nodes_empty(src) bitmap_empty((src).bits, MAX_NUMNODES)
#define nodes_weight(src) bitmap_weight((src).bits, MAX_NUMNODES)
#define first_node(src) __first_node(&(src))
#define next_node(n, src) __next_node((n), &(src))
#define next_node_in(n, src) __next_node_in((n), &(src))
#define first_unset_node(mask) __first_unset_node(&(mask))

#define for_each_node_mask(node, mask)                                                  \
	for ((node) = first_node(mask); static_cast<unsigned int>(node) < MAX_NUMNODES; \
	     (node) = next_node(static_cast<int>(node), (mask)))
