/*
 * Red-black tree nodes and roots: embedded in their owners' objects, so
 * the layout is part of every structure that holds one.
 */
#pragma once

#include <tovek/types.h>

/*
 * __rb_parent_color: the parent's address with the colour in bit 0
 * (0 red, 1 black); bit 1 stays clear, so nodes are at least 4-byte aligned.
 */
struct rb_node {
	unsigned long __rb_parent_color;
	struct rb_node *rb_right;
	struct rb_node *rb_left;
} __attribute__((aligned(sizeof(long))));

static_assert(sizeof(struct rb_node) == 24);
static_assert(__builtin_offsetof(struct rb_node, __rb_parent_color) == 0);
static_assert(__builtin_offsetof(struct rb_node, rb_right) == 8);
static_assert(__builtin_offsetof(struct rb_node, rb_left) == 16);

struct rb_root {
	struct rb_node *rb_node;
};

/* Also remembers the smallest node, so the minimum costs O(1). */
struct rb_root_cached {
	struct rb_root rb_root;
	struct rb_node *rb_leftmost;
};

static_assert(sizeof(struct rb_root) == 8);
static_assert(sizeof(struct rb_root_cached) == 16);

#define RB_ROOT (rb_root{ nullptr })
#define RB_ROOT_CACHED (rb_root_cached{ { nullptr }, nullptr })
