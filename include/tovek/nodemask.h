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

/* What a node has. A node with memory (N_MEMORY) also has normal memory unless it is movable only. */
enum node_states {
	N_POSSIBLE,
	N_ONLINE,
	N_NORMAL_MEMORY,
	N_HIGH_MEMORY = N_NORMAL_MEMORY,
	N_MEMORY,
	N_CPU,
	N_GENERIC_INITIATOR,
	NR_NODE_STATES
};

extern "C" {
extern nodemask_t node_states[NR_NODE_STATES];
/* Highest possible node + 1. */
extern unsigned int nr_node_ids;
extern unsigned int nr_online_nodes;
}

static inline bool node_state(int node, enum node_states state)
{
	return node_isset(node, node_states[state]);
}

static inline void node_set_state(int node, enum node_states state)
{
	node_set(node, node_states[state]);
	if (state == N_ONLINE)
		nr_online_nodes = static_cast<unsigned int>(nodes_weight(node_states[N_ONLINE]));
}

static inline void node_clear_state(int node, enum node_states state)
{
	node_clear(node, node_states[state]);
	if (state == N_ONLINE)
		nr_online_nodes = static_cast<unsigned int>(nodes_weight(node_states[N_ONLINE]));
}

static inline int num_node_state(enum node_states state)
{
	return static_cast<int>(nodes_weight(node_states[state]));
}

#define node_online(node) node_state((node), N_ONLINE)
#define num_online_nodes() num_node_state(N_ONLINE)
#define for_each_node_state(node, state) for_each_node_mask((node), node_states[state])
#define for_each_online_node(node) for_each_node_state((node), N_ONLINE)
#define for_each_node(node) for_each_node_state((node), N_POSSIBLE)
#define first_online_node static_cast<int>(first_node(node_states[N_ONLINE]))
#define next_online_node(nid) static_cast<int>(next_node((nid), node_states[N_ONLINE]))
