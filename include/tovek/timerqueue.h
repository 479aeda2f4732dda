/*
 * Timer queues: nodes ordered by expiry time in a cached red-black tree,
 * so the earliest is found in O(1).
 */
#pragma once

#include <tovek/ktime.h>
#include <tovek/rbtree.h>

struct timerqueue_node {
	struct rb_node node;
	ktime_t expires;
};

/*
 * The binary interface also knows this storage by its older layout,
 * { head, next }; the union keeps that declared and tied to the one in
 * use. Nothing reads or writes __old_layout.
 */
struct timerqueue_head {
	union {
		struct rb_root_cached rb_root;
		struct {
			struct rb_root head;
			struct timerqueue_node *next;
		} __old_layout;
	};
};

static_assert(sizeof(struct timerqueue_node) == 32);
static_assert(sizeof(struct timerqueue_head) == 16);
static_assert(__builtin_offsetof(struct timerqueue_head, __old_layout.head) ==
	      __builtin_offsetof(struct timerqueue_head, rb_root.rb_root));
static_assert(__builtin_offsetof(struct timerqueue_head, __old_layout.next) ==
	      __builtin_offsetof(struct timerqueue_head, rb_root.rb_leftmost));

extern "C" {
/* Returns true when node became the earliest; equal expiry times keep insertion order. */
bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node);
/* Removes and clears node; returns true when the queue is still non-empty. */
bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node);
/* The next node in expiry order, NULL after the last one or for NULL. */
struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node);
}

static inline struct timerqueue_node *timerqueue_getnext(struct timerqueue_head *head)
{
	struct rb_node *leftmost = rb_first_cached(&head->rb_root);

	return rb_entry_safe(leftmost, struct timerqueue_node, node);
}

static inline void timerqueue_init(struct timerqueue_node *node)
{
	RB_CLEAR_NODE(&node->node);
}

static inline bool timerqueue_node_queued(struct timerqueue_node *node)
{
	return !RB_EMPTY_NODE(&node->node);
}

static inline void timerqueue_init_head(struct timerqueue_head *head)
{
	head->rb_root = RB_ROOT_CACHED;
}
