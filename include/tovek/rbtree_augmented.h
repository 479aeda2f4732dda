/*
 * Augmented red-black trees: every node carries a value computed from its
 * subtree, and three callbacks keep it right while the tree is unlinked
 * and rotated. Also the colour and linkage helpers the inline erase needs.
 */
#pragma once

#include <tovek/rbtree.h>

/* The member order is part of the binary interface. */
struct rb_augment_callbacks {
	/* Recompute from node upwards, stopping before stop. */
	void (*propagate)(struct rb_node *node, struct rb_node *stop);
	/* new_node takes old_node's place: it takes old_node's value. */
	void (*copy)(struct rb_node *old_node, struct rb_node *new_node);
	/* new_node rotated above old_node, whose children have already changed. */
	void (*rotate)(struct rb_node *old_node, struct rb_node *new_node);
};

static_assert(__builtin_offsetof(struct rb_augment_callbacks, propagate) == 0);
static_assert(__builtin_offsetof(struct rb_augment_callbacks, copy) == 8);
static_assert(__builtin_offsetof(struct rb_augment_callbacks, rotate) == 16);

extern "C" {
/* Insertion rebalancing; the caller has already propagated node's value up its path. */
void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
			   void (*augment_rotate)(struct rb_node *old_node, struct rb_node *new_node));
/* Erase rebalancing, from the parent of the black-deficient (empty) side. */
void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
		      void (*augment_rotate)(struct rb_node *old_node, struct rb_node *new_node));
}

static inline void rb_insert_augmented(struct rb_node *node, struct rb_root *root,
				       const struct rb_augment_callbacks *augment)
{
	__rb_insert_augmented(node, root, augment->rotate);
}

static inline void rb_insert_augmented_cached(struct rb_node *node, struct rb_root_cached *root,
					      bool leftmost,
					      const struct rb_augment_callbacks *augment)
{
	if (leftmost)
		root->rb_leftmost = node;
	rb_insert_augmented(node, &root->rb_root, augment);
}

/*
 * Callbacks for an augmentation that RBCOMPUTE(node, stop_if_unchanged)
 * recomputes from a node and its children; it returns true, storing
 * nothing, when stop_if_unchanged is set and the stored value is already
 * right, which ends a propagation early.
 */
#define RB_DECLARE_CALLBACKS(RBSTATIC, RBNAME, RBSTRUCT, RBFIELD, RBAUGMENTED, RBCOMPUTE)  \
	static inline void RBNAME##_propagate(struct rb_node *rb, struct rb_node *stop)    \
	{                                                                                  \
		while (rb != stop) {                                                       \
			RBSTRUCT *node = rb_entry(rb, RBSTRUCT, RBFIELD);                  \
			if (RBCOMPUTE(node, true))                                         \
				break;                                                     \
			rb = rb_parent(&node->RBFIELD);                                    \
		}                                                                          \
	}                                                                                  \
	static inline void RBNAME##_copy(struct rb_node *rb_old, struct rb_node *rb_new)   \
	{                                                                                  \
		RBSTRUCT *old_node = rb_entry(rb_old, RBSTRUCT, RBFIELD);                  \
		RBSTRUCT *new_node = rb_entry(rb_new, RBSTRUCT, RBFIELD);                  \
		new_node->RBAUGMENTED = old_node->RBAUGMENTED;                             \
	}                                                                                  \
	static inline void RBNAME##_rotate(struct rb_node *rb_old, struct rb_node *rb_new) \
	{                                                                                  \
		RBNAME##_copy(rb_old, rb_new);                                             \
		RBCOMPUTE(rb_entry(rb_old, RBSTRUCT, RBFIELD), false);                     \
	}                                                                                  \
	RBSTATIC const struct rb_augment_callbacks RBNAME = {                              \
		RBNAME##_propagate, RBNAME##_copy, RBNAME##_rotate,                        \
	}

/*
 * The common case: the value is the largest RBCOMPUTE(node) (a node's own
 * contribution, of type RBTYPE) over the subtree.
 */
#define RB_DECLARE_CALLBACKS_MAX(RBSTATIC, RBNAME, RBSTRUCT, RBFIELD, RBTYPE, RBAUGMENTED,  \
				 RBCOMPUTE)                                                 \
	static inline bool RBNAME##_compute_max(RBSTRUCT *node, bool stop_if_unchanged)     \
	{                                                                                   \
		RBTYPE max = RBCOMPUTE(node);                                               \
		if (node->RBFIELD.rb_left) {                                                \
			RBSTRUCT *child = rb_entry(node->RBFIELD.rb_left, RBSTRUCT, RBFIELD); \
			if (child->RBAUGMENTED > max)                                       \
				max = child->RBAUGMENTED;                                   \
		}                                                                           \
		if (node->RBFIELD.rb_right) {                                               \
			RBSTRUCT *child = rb_entry(node->RBFIELD.rb_right, RBSTRUCT, RBFIELD); \
			if (child->RBAUGMENTED > max)                                       \
				max = child->RBAUGMENTED;                                   \
		}                                                                           \
		if (stop_if_unchanged && node->RBAUGMENTED == max)                          \
			return true;                                                        \
		node->RBAUGMENTED = max;                                                    \
		return false;                                                               \
	}                                                                                   \
	RB_DECLARE_CALLBACKS(RBSTATIC, RBNAME, RBSTRUCT, RBFIELD, RBAUGMENTED,              \
			     RBNAME##_compute_max)

#define RB_RED 0
#define RB_BLACK 1

static inline struct rb_node *__rb_parent(unsigned long pc)
{
	return reinterpret_cast<struct rb_node *>(pc & ~3UL);
}

static inline unsigned long __rb_color(unsigned long pc)
{
	return pc & 1;
}

static inline bool __rb_is_black(unsigned long pc)
{
	return __rb_color(pc) == RB_BLACK;
}

static inline bool __rb_is_red(unsigned long pc)
{
	return __rb_color(pc) == RB_RED;
}

static inline unsigned long rb_color(const struct rb_node *rb)
{
	return __rb_color(rb->__rb_parent_color);
}

static inline bool rb_is_red(const struct rb_node *rb)
{
	return __rb_is_red(rb->__rb_parent_color);
}

static inline bool rb_is_black(const struct rb_node *rb)
{
	return __rb_is_black(rb->__rb_parent_color);
}

static inline void rb_set_parent(struct rb_node *rb, struct rb_node *parent)
{
	rb->__rb_parent_color = rb_color(rb) | reinterpret_cast<unsigned long>(parent);
}

static inline void rb_set_parent_color(struct rb_node *rb, struct rb_node *parent,
				       unsigned long color)
{
	rb->__rb_parent_color = reinterpret_cast<unsigned long>(parent) | color;
}

/* The link that holds old_node: parent's child pointer, or the root for no parent. */
static inline struct rb_node **__rb_child_link(const struct rb_node *old_node, struct rb_node *parent,
					       struct rb_root *root)
{
	if (!parent)
		return &root->rb_node;
	return parent->rb_left == old_node ? &parent->rb_left : &parent->rb_right;
}

static inline void __rb_change_child(struct rb_node *old_node, struct rb_node *new_node,
				     struct rb_node *parent, struct rb_root *root)
{
	WRITE_ONCE(*__rb_child_link(old_node, parent, root), new_node);
}

/*
 * Unlinks node, keeping the augmented values right through copy and
 * propagate. Returns where erase rebalancing must start, or NULL.
 */
static __always_inline struct rb_node *
__rb_erase_augmented(struct rb_node *node, struct rb_root *root,
		     const struct rb_augment_callbacks *augment)
{
	struct rb_node *child = node->rb_right;
	struct rb_node *left = node->rb_left;
	struct rb_node *parent, *rebalance, *recompute_from;
	unsigned long pc;

	if (!left) {
		// At most a right child, which is then red under a black node.
		pc = node->__rb_parent_color;
		parent = __rb_parent(pc);
		__rb_change_child(node, child, parent, root);
		if (child) {
			child->__rb_parent_color = pc;
			rebalance = nullptr;
		} else {
			rebalance = __rb_is_black(pc) ? parent : nullptr;
		}
		recompute_from = parent;
	} else if (!child) {
		// Only a left child: red under a black node, it keeps the black height.
		left->__rb_parent_color = pc = node->__rb_parent_color;
		parent = __rb_parent(pc);
		__rb_change_child(node, left, parent, root);
		rebalance = nullptr;
		recompute_from = parent;
	} else {
		// Two children: the successor, leftmost under the right child, takes node's place.
		struct rb_node *successor = child, *successor_right;
		struct rb_node *tmp = child->rb_left;

		if (!tmp) {
			parent = successor;
			successor_right = successor->rb_right;
			augment->copy(node, successor);
		} else {
			do {
				parent = successor;
				successor = tmp;
				tmp = tmp->rb_left;
			} while (tmp);
			successor_right = successor->rb_right;
			WRITE_ONCE(parent->rb_left, successor_right);
			WRITE_ONCE(successor->rb_right, child);
			rb_set_parent(child, successor);
			augment->copy(node, successor);
			augment->propagate(parent, successor);
		}

		WRITE_ONCE(successor->rb_left, left);
		rb_set_parent(left, successor);

		pc = node->__rb_parent_color;
		__rb_change_child(node, successor, __rb_parent(pc), root);

		if (successor_right) {
			rb_set_parent_color(successor_right, parent, RB_BLACK);
			rebalance = nullptr;
		} else {
			rebalance = rb_is_black(successor) ? parent : nullptr;
		}
		successor->__rb_parent_color = pc;
		recompute_from = successor;
	}

	augment->propagate(recompute_from, nullptr);
	return rebalance;
}

static __always_inline void rb_erase_augmented(struct rb_node *node, struct rb_root *root,
					       const struct rb_augment_callbacks *augment)
{
	struct rb_node *rebalance = __rb_erase_augmented(node, root, augment);

	if (rebalance)
		__rb_erase_color(rebalance, root, augment->rotate);
}

static __always_inline void rb_erase_augmented_cached(struct rb_node *node,
						      struct rb_root_cached *root,
						      const struct rb_augment_callbacks *augment)
{
	if (root->rb_leftmost == node)
		root->rb_leftmost = rb_next(node);
	rb_erase_augmented(node, &root->rb_root, augment);
}
