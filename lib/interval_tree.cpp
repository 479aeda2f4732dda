/* Interval trees over the augmented red-black tree. */
#include <tovek/interval_tree.h>
#include <tovek/rbtree_augmented.h>

namespace {

inline unsigned long interval_last(const struct interval_tree_node *node)
{
	return node->last;
}

RB_DECLARE_CALLBACKS_MAX(static, interval_tree_augment, struct interval_tree_node, rb,
			 unsigned long, __subtree_last, interval_last);

inline struct interval_tree_node *to_interval(struct rb_node *rb)
{
	return rb_entry(rb, struct interval_tree_node, rb);
}

/*
 * The overlapping node with the lowest start in node's subtree. Going
 * left whenever the left subtree reaches start is enough: if the first
 * node there that reaches start begins after last, everything to its
 * right begins later still.
 */
struct interval_tree_node *subtree_search(struct interval_tree_node *node, unsigned long start,
					  unsigned long last)
{
	for (;;) {
		if (node->rb.rb_left) {
			struct interval_tree_node *left = to_interval(node->rb.rb_left);
			if (start <= left->__subtree_last) {
				node = left;
				continue;
			}
		}
		if (node->start <= last) {
			if (start <= node->last)
				return node;
			if (node->rb.rb_right) {
				node = to_interval(node->rb.rb_right);
				if (start <= node->__subtree_last)
					continue;
			}
		}
		return nullptr;
	}
}

} // namespace

extern "C" void interval_tree_insert(struct interval_tree_node *node, struct rb_root_cached *root)
{
	struct rb_node **link = &root->rb_root.rb_node, *rb_parent = nullptr;
	unsigned long start = node->start, last = node->last;
	bool leftmost = true;

	while (*link) {
		rb_parent = *link;
		struct interval_tree_node *parent = to_interval(rb_parent);
		// Every node passed gets node in its subtree.
		if (parent->__subtree_last < last)
			parent->__subtree_last = last;
		if (start < parent->start) {
			link = &parent->rb.rb_left;
		} else {
			link = &parent->rb.rb_right;
			leftmost = false;
		}
	}

	node->__subtree_last = last;
	rb_link_node(&node->rb, rb_parent, link);
	rb_insert_augmented_cached(&node->rb, root, leftmost, &interval_tree_augment);
}

extern "C" void interval_tree_remove(struct interval_tree_node *node, struct rb_root_cached *root)
{
	rb_erase_augmented_cached(&node->rb, root, &interval_tree_augment);
}

extern "C" struct interval_tree_node *interval_tree_iter_first(struct rb_root_cached *root,
							       unsigned long start,
							       unsigned long last)
{
	if (!root->rb_root.rb_node)
		return nullptr;

	// Cheap refusals first: nothing reaches start, or everything begins after last.
	struct interval_tree_node *node = to_interval(root->rb_root.rb_node);
	if (node->__subtree_last < start)
		return nullptr;
	if (to_interval(root->rb_leftmost)->start > last)
		return nullptr;
	return subtree_search(node, start, last);
}

extern "C" struct interval_tree_node *interval_tree_iter_next(struct interval_tree_node *node,
							      unsigned long start,
							      unsigned long last)
{
	struct rb_node *rb = node->rb.rb_right, *prev;

	for (;;) {
		// Later nodes are in the right subtree first, then in ancestors reached from the left.
		if (rb) {
			struct interval_tree_node *right = to_interval(rb);
			if (start <= right->__subtree_last)
				return subtree_search(right, start, last);
		}

		do {
			rb = rb_parent(&node->rb);
			if (!rb)
				return nullptr;
			prev = &node->rb;
			node = to_interval(rb);
			rb = node->rb.rb_right;
		} while (prev == rb);

		if (last < node->start)
			return nullptr;
		if (start <= node->last)
			return node;
	}
}
