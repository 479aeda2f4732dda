/*
 * Intrusive red-black trees. The caller embeds an rb_node in its object,
 * walks down to the insertion point itself (it owns the ordering), links
 * the node there and asks the library only to rebalance. The library
 * never compares keys and never allocates.
 *
 * Writers are serialised by the owner's lock. Every child-pointer store
 * is a single store, so a lock-free reader walking down may miss a node
 * during a rotation but never sees a torn pointer or loops.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/rbtree_types.h>
#include <tovek/rcupdate.h>

static inline struct rb_node *rb_parent(const struct rb_node *node)
{
	return reinterpret_cast<struct rb_node *>(node->__rb_parent_color & ~3UL);
}

#define rb_entry(ptr, type, member) container_of(ptr, type, member)

#define rb_entry_safe(ptr, type, member) ({                                        \
	__typeof__(ptr) ____ptr = (ptr);                                           \
	____ptr ? rb_entry(____ptr, type, member) : nullptr; })

#define RB_EMPTY_ROOT(root) (READ_ONCE((root)->rb_node) == nullptr)

/* A node on no tree points at itself; rb_next and rb_prev give NULL for it. */
#define RB_EMPTY_NODE(node) \
	((node)->__rb_parent_color == reinterpret_cast<unsigned long>(node))
#define RB_CLEAR_NODE(node) \
	((node)->__rb_parent_color = reinterpret_cast<unsigned long>(node))

extern "C" {
/* Rebalances after node was linked as a red leaf. */
void rb_insert_color(struct rb_node *node, struct rb_root *root);
/* Unlinks node and rebalances; node's own fields are left as they were. */
void rb_erase(struct rb_node *node, struct rb_root *root);

struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);

/* Children before their parent, so the caller may free each node as it goes. */
struct rb_node *rb_first_postorder(const struct rb_root *root);
struct rb_node *rb_next_postorder(const struct rb_node *node);

/* new_node takes victim's place, colour and children; it must order the same. */
void rb_replace_node(struct rb_node *victim, struct rb_node *new_node, struct rb_root *root);
/* The same, published with a release store for lock-free readers. */
void rb_replace_node_rcu(struct rb_node *victim, struct rb_node *new_node, struct rb_root *root);
}

/* Makes node a red leaf at *link, the child pointer of parent the walk ended on. */
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **link)
{
	node->__rb_parent_color = reinterpret_cast<unsigned long>(parent);
	node->rb_left = node->rb_right = nullptr;
	WRITE_ONCE(*link, node);
}

/* The same, for trees that readers walk without the lock: node is complete first. */
static inline void rb_link_node_rcu(struct rb_node *node, struct rb_node *parent,
				    struct rb_node **link)
{
	node->__rb_parent_color = reinterpret_cast<unsigned long>(parent);
	node->rb_left = node->rb_right = nullptr;
	rcu_assign_pointer(*link, node);
}

#define rb_first_cached(root) ((root)->rb_leftmost)

/* leftmost: the walk to the insertion point never went right. */
static inline void rb_insert_color_cached(struct rb_node *node, struct rb_root_cached *root,
					  bool leftmost)
{
	if (leftmost)
		root->rb_leftmost = node;
	rb_insert_color(node, &root->rb_root);
}

static inline void rb_erase_cached(struct rb_node *node, struct rb_root_cached *root)
{
	// The successor is found while node still links it.
	if (root->rb_leftmost == node)
		root->rb_leftmost = rb_next(node);
	rb_erase(node, &root->rb_root);
}
