/*
 * Red-black tree rebalancing and walks. Each rebalancing algorithm is
 * written once, for the left-hand case; the mirror image is the same
 * body with left and right exchanged. The plain forms pass a rotate
 * callback that does nothing, which inlining removes.
 */
#include <tovek/rbtree_augmented.h>

namespace {

using rotate_fn = void (*)(struct rb_node *old_node, struct rb_node *new_node);

/* Mirrored: the child on the named side, or on the other side when Mirror is set. */
template <bool Mirror>
__always_inline struct rb_node *&left_of(struct rb_node *node)
{
	return Mirror ? node->rb_right : node->rb_left;
}

template <bool Mirror>
__always_inline struct rb_node *&right_of(struct rb_node *node)
{
	return Mirror ? node->rb_left : node->rb_right;
}

/* Parent of a red node: the colour bits are zero, so no masking is needed. */
__always_inline struct rb_node *rb_red_parent(const struct rb_node *red)
{
	return reinterpret_cast<struct rb_node *>(red->__rb_parent_color);
}

/*
 * new_node has been rotated into old_node's place: it takes old_node's
 * parent and colour, old_node hangs below it with color.
 */
__always_inline void rotate_set_parents(struct rb_node *old_node, struct rb_node *new_node,
					struct rb_root *root, unsigned long color)
{
	struct rb_node *parent = rb_parent(old_node);

	new_node->__rb_parent_color = old_node->__rb_parent_color;
	rb_set_parent_color(old_node, new_node, color);
	__rb_change_child(old_node, new_node, parent, root);
}

/*
 * One step of insertion rebalancing for a red node under a red parent
 * that is gparent's left child (or right, mirrored). Returns true when
 * the red violation moved up to node and the loop goes on.
 */
template <bool Mirror>
__always_inline bool insert_fixup(struct rb_node *&node, struct rb_node *&parent,
				  struct rb_node *gparent, struct rb_root *root, rotate_fn rotate)
{
	struct rb_node *uncle = right_of<Mirror>(gparent);
	struct rb_node *tmp;

	if (uncle && rb_is_red(uncle)) {
		// Recolour: the violation moves two levels up.
		rb_set_parent_color(uncle, gparent, RB_BLACK);
		rb_set_parent_color(parent, gparent, RB_BLACK);
		node = gparent;
		parent = rb_parent(node);
		rb_set_parent_color(node, parent, RB_RED);
		return true;
	}

	tmp = right_of<Mirror>(parent);
	if (node == tmp) {
		// Node is the inner grandchild: rotate it above its parent first.
		tmp = left_of<Mirror>(node);
		WRITE_ONCE(right_of<Mirror>(parent), tmp);
		WRITE_ONCE(left_of<Mirror>(node), parent);
		if (tmp)
			rb_set_parent_color(tmp, parent, RB_BLACK);
		rb_set_parent_color(parent, node, RB_RED);
		rotate(parent, node);
		parent = node;
		tmp = right_of<Mirror>(node);
	}

	// Parent rotates above gparent and takes its black colour.
	WRITE_ONCE(left_of<Mirror>(gparent), tmp);
	WRITE_ONCE(right_of<Mirror>(parent), gparent);
	if (tmp)
		rb_set_parent_color(tmp, gparent, RB_BLACK);
	rotate_set_parents(gparent, parent, root, RB_RED);
	rotate(gparent, parent);
	return false;
}

__always_inline void insert_rebalance(struct rb_node *node, struct rb_root *root, rotate_fn rotate)
{
	struct rb_node *parent = rb_red_parent(node);

	for (;;) {
		if (!parent) {
			rb_set_parent_color(node, nullptr, RB_BLACK);
			return;
		}
		if (rb_is_black(parent))
			return;

		// A red parent is never the root, so gparent exists and is black.
		struct rb_node *gparent = rb_red_parent(parent);
		bool more = parent != gparent->rb_right
			? insert_fixup<false>(node, parent, gparent, root, rotate)
			: insert_fixup<true>(node, parent, gparent, root, rotate);
		if (!more)
			return;
	}
}

/*
 * One step of erase rebalancing when node (possibly NULL) is parent's
 * left child (or right, mirrored) and its side is one black short.
 * Returns true when the shortage moved up to node and the loop goes on.
 */
template <bool Mirror>
__always_inline bool erase_fixup(struct rb_node *&node, struct rb_node *&parent,
				 struct rb_root *root, rotate_fn rotate)
{
	struct rb_node *sibling = right_of<Mirror>(parent);
	struct rb_node *tmp1, *tmp2;

	if (rb_is_red(sibling)) {
		// Rotate the red sibling above parent so that the sibling becomes black.
		tmp1 = left_of<Mirror>(sibling);
		WRITE_ONCE(right_of<Mirror>(parent), tmp1);
		WRITE_ONCE(left_of<Mirror>(sibling), parent);
		rb_set_parent_color(tmp1, parent, RB_BLACK);
		rotate_set_parents(parent, sibling, root, RB_RED);
		rotate(parent, sibling);
		sibling = tmp1;
	}

	tmp1 = right_of<Mirror>(sibling);
	if (!tmp1 || rb_is_black(tmp1)) {
		tmp2 = left_of<Mirror>(sibling);
		if (!tmp2 || rb_is_black(tmp2)) {
			// Sibling can turn red: both sides are short, one level up.
			rb_set_parent_color(sibling, parent, RB_RED);
			if (rb_is_red(parent)) {
				rb_set_parent_color(parent, rb_parent(parent), RB_BLACK);
				return false;
			}
			node = parent;
			parent = rb_parent(node);
			return parent != nullptr;
		}
		// Inner nephew red: rotate it above the sibling, making the outer one red.
		tmp1 = right_of<Mirror>(tmp2);
		WRITE_ONCE(left_of<Mirror>(sibling), tmp1);
		WRITE_ONCE(right_of<Mirror>(tmp2), sibling);
		WRITE_ONCE(right_of<Mirror>(parent), tmp2);
		if (tmp1)
			rb_set_parent_color(tmp1, sibling, RB_BLACK);
		rotate(sibling, tmp2);
		tmp1 = sibling;
		sibling = tmp2;
	}

	// Outer nephew red: sibling rotates above parent and takes its colour.
	tmp2 = left_of<Mirror>(sibling);
	WRITE_ONCE(right_of<Mirror>(parent), tmp2);
	WRITE_ONCE(left_of<Mirror>(sibling), parent);
	rb_set_parent_color(tmp1, sibling, RB_BLACK);
	if (tmp2)
		rb_set_parent(tmp2, parent);
	rotate_set_parents(parent, sibling, root, RB_BLACK);
	rotate(parent, sibling);
	return false;
}

__always_inline void erase_rebalance(struct rb_node *parent, struct rb_root *root, rotate_fn rotate)
{
	struct rb_node *node = nullptr;

	for (;;) {
		// The sibling exists: the short side's black height is at least one below it.
		bool more = node != parent->rb_right
			? erase_fixup<false>(node, parent, root, rotate)
			: erase_fixup<true>(node, parent, root, rotate);
		if (!more)
			return;
	}
}

void no_propagate(struct rb_node *, struct rb_node *) {}
void no_copy(struct rb_node *, struct rb_node *) {}
void no_rotate(struct rb_node *, struct rb_node *) {}

constexpr struct rb_augment_callbacks no_augment = { no_propagate, no_copy, no_rotate };

/* The leftmost node of the subtree (rightmost, mirrored). */
template <bool Mirror>
struct rb_node *leftmost_in(struct rb_node *node)
{
	while (left_of<Mirror>(node))
		node = left_of<Mirror>(node);
	return node;
}

/*
 * In-order successor (predecessor, mirrored): the leftmost node of the
 * right subtree, or else the first ancestor reached from the left.
 */
template <bool Mirror>
struct rb_node *in_order_step(const struct rb_node *node)
{
	struct rb_node *n = const_cast<struct rb_node *>(node), *parent;

	if (RB_EMPTY_NODE(n))
		return nullptr;
	if (right_of<Mirror>(n))
		return leftmost_in<Mirror>(right_of<Mirror>(n));
	while ((parent = rb_parent(n)) && n == right_of<Mirror>(parent))
		n = parent;
	return parent;
}

/* The first node of a post-order walk of the subtree: left when possible, else right. */
struct rb_node *left_deepest(struct rb_node *node)
{
	for (;;) {
		if (node->rb_left)
			node = node->rb_left;
		else if (node->rb_right)
			node = node->rb_right;
		else
			return node;
	}
}

/* Copies victim's linkage into new_node and repoints victim's children at it. */
void take_place(struct rb_node *victim, struct rb_node *new_node)
{
	new_node->__rb_parent_color = victim->__rb_parent_color;
	new_node->rb_left = victim->rb_left;
	new_node->rb_right = victim->rb_right;
	if (victim->rb_left)
		rb_set_parent(victim->rb_left, new_node);
	if (victim->rb_right)
		rb_set_parent(victim->rb_right, new_node);
}

} // namespace

extern "C" void rb_insert_color(struct rb_node *node, struct rb_root *root)
{
	insert_rebalance(node, root, no_rotate);
}

extern "C" void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
				      void (*augment_rotate)(struct rb_node *, struct rb_node *))
{
	insert_rebalance(node, root, augment_rotate);
}

extern "C" void rb_erase(struct rb_node *node, struct rb_root *root)
{
	struct rb_node *rebalance = __rb_erase_augmented(node, root, &no_augment);

	if (rebalance)
		erase_rebalance(rebalance, root, no_rotate);
}

extern "C" void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
				 void (*augment_rotate)(struct rb_node *, struct rb_node *))
{
	erase_rebalance(parent, root, augment_rotate);
}

extern "C" struct rb_node *rb_first(const struct rb_root *root)
{
	return root->rb_node ? leftmost_in<false>(root->rb_node) : nullptr;
}

extern "C" struct rb_node *rb_last(const struct rb_root *root)
{
	return root->rb_node ? leftmost_in<true>(root->rb_node) : nullptr;
}

extern "C" struct rb_node *rb_next(const struct rb_node *node)
{
	return in_order_step<false>(node);
}

extern "C" struct rb_node *rb_prev(const struct rb_node *node)
{
	return in_order_step<true>(node);
}

extern "C" struct rb_node *rb_first_postorder(const struct rb_root *root)
{
	return root->rb_node ? left_deepest(root->rb_node) : nullptr;
}

extern "C" struct rb_node *rb_next_postorder(const struct rb_node *node)
{
	if (!node)
		return nullptr;
	struct rb_node *parent = rb_parent(node);
	// From a left child, the right sibling's subtree comes before the parent.
	if (parent && node == parent->rb_left && parent->rb_right)
		return left_deepest(parent->rb_right);
	return parent;
}

extern "C" void rb_replace_node(struct rb_node *victim, struct rb_node *new_node,
				struct rb_root *root)
{
	struct rb_node *parent = rb_parent(victim);

	take_place(victim, new_node);
	__rb_change_child(victim, new_node, parent, root);
}

extern "C" void rb_replace_node_rcu(struct rb_node *victim, struct rb_node *new_node,
				    struct rb_root *root)
{
	struct rb_node *parent = rb_parent(victim);

	take_place(victim, new_node);
	// Readers that find new_node through this link must see it complete.
	rcu_assign_pointer(*__rb_child_link(victim, parent, root), new_node);
}
