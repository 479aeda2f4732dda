/* Timer queues: a cached red-black tree ordered by expiry time. */
#include <tovek/bug.h>
#include <tovek/timerqueue.h>

namespace {

inline struct timerqueue_node *to_timer(struct rb_node *rb)
{
	return rb_entry(rb, struct timerqueue_node, node);
}

} // namespace

extern "C" bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node)
{
	// Linking a queued node a second time would tie the tree into a loop; refuse it.
	if (WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node)))
		return false;

	struct rb_node **link = &head->rb_root.rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;

	while (*link) {
		parent = *link;
		// Equal times go right, behind the nodes already queued for that time.
		if (node->expires < to_timer(parent)->expires) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}

	rb_link_node(&node->node, parent, link);
	rb_insert_color_cached(&node->node, &head->rb_root, leftmost);
	return leftmost;
}

extern "C" bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node)
{
	// A cleared node holds no linkage worth trusting: erasing it would rewrite
	// whatever its stale child pointers name, so leave the queue as it is.
	if (!WARN_ON_ONCE(RB_EMPTY_NODE(&node->node))) {
		rb_erase_cached(&node->node, &head->rb_root);
		RB_CLEAR_NODE(&node->node);
	}
	return !RB_EMPTY_ROOT(&head->rb_root.rb_root);
}

extern "C" struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node)
{
	if (!node)
		return nullptr;
	return rb_entry_safe(rb_next(&node->node), struct timerqueue_node, node);
}
