/*
 * Interval trees: closed intervals [start, last] in an augmented,
 * cached red-black tree ordered by start, where every node keeps the
 * largest last of its subtree so that overlap searches skip subtrees.
 */
#pragma once

#include <tovek/rbtree_types.h>

struct interval_tree_node {
	struct rb_node rb;
	unsigned long start;
	unsigned long last;		// included in the interval
	unsigned long __subtree_last;	// the largest last in this node's subtree
};

static_assert(sizeof(struct interval_tree_node) == 48);
static_assert(__builtin_offsetof(struct interval_tree_node, __subtree_last) == 40);

extern "C" {
/* Equal starts go to the right of the nodes already there. */
void interval_tree_insert(struct interval_tree_node *node, struct rb_root_cached *root);
void interval_tree_remove(struct interval_tree_node *node, struct rb_root_cached *root);
/* The overlapping node with the lowest start, or NULL. */
struct interval_tree_node *interval_tree_iter_first(struct rb_root_cached *root,
						    unsigned long start, unsigned long last);
/* The next overlapping node after node, in start order, or NULL. */
struct interval_tree_node *interval_tree_iter_next(struct interval_tree_node *node,
						   unsigned long start, unsigned long last);
}
