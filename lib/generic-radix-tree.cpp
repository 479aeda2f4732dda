/*
 * Generic radix trees. A tree of depth d has d levels of interior nodes,
 * 8,192 child pointers each, above 64 KB leaves, and addresses
 * 2^(16 + 13 d) bytes; depth 4 covers every 64-bit offset. The tree grows
 * at the top: the old root becomes child 0 of a new one, so offsets
 * already handed out stay where they are.
 */
#include <tovek/atomic.h>
#include <tovek/generic-radix-tree.h>
#include <tovek/gfp.h>

namespace {

constexpr unsigned int GENRADIX_ARY_SHIFT = 13;
constexpr size_t GENRADIX_ARY = 1UL << GENRADIX_ARY_SHIFT;
constexpr unsigned long GENRADIX_DEPTH_MASK = 7;
constexpr unsigned int GENRADIX_MAX_DEPTH = 4;

struct genradix_node {
	union {
		struct genradix_node *children[GENRADIX_ARY];	// interior node
		u8 data[PAGE_SIZE];				// leaf
	};
};

static_assert(sizeof(struct genradix_node) == PAGE_SIZE);
static_assert(PAGE_SHIFT + GENRADIX_ARY_SHIFT * GENRADIX_MAX_DEPTH >= 64);
// Nodes are pages: their low bits are free for the depth.
static_assert(GENRADIX_MAX_DEPTH <= GENRADIX_DEPTH_MASK && PAGE_SIZE > GENRADIX_DEPTH_MASK);

/* Shift of the child index at the level above a subtree of this depth. */
unsigned int genradix_depth_shift(unsigned int depth)
{
	return PAGE_SHIFT + GENRADIX_ARY_SHIFT * depth;
}

/* Whether a tree of this depth reaches offset. */
bool genradix_depth_covers(unsigned int depth, size_t offset)
{
	unsigned int shift = genradix_depth_shift(depth);

	return shift >= 64 || !(offset >> shift);
}

struct genradix_node *genradix_root_to_node(struct genradix_root *r)
{
	return reinterpret_cast<struct genradix_node *>(reinterpret_cast<unsigned long>(r) & ~GENRADIX_DEPTH_MASK);
}

unsigned int genradix_root_to_depth(struct genradix_root *r)
{
	return static_cast<unsigned int>(reinterpret_cast<unsigned long>(r) & GENRADIX_DEPTH_MASK);
}

struct genradix_root *genradix_make_root(struct genradix_node *n, unsigned int depth)
{
	return reinterpret_cast<struct genradix_root *>(reinterpret_cast<unsigned long>(n) | depth);
}

/*
 * The child index for offset one level above a subtree of this depth,
 * and the offset inside that subtree.
 */
size_t genradix_child_index(unsigned int depth, size_t *offset)
{
	unsigned int shift = genradix_depth_shift(depth);
	size_t idx = *offset >> shift;

	*offset &= (1UL << shift) - 1;
	return idx;
}

struct genradix_node *genradix_alloc_node(gfp_t gfp)
{
	return reinterpret_cast<struct genradix_node *>(get_zeroed_page(gfp));
}

void genradix_free_node(struct genradix_node *node)
{
	free_page(reinterpret_cast<unsigned long>(node));
}

void genradix_free_recurse(struct genradix_node *n, unsigned int depth)
{
	if (depth)
		for (size_t i = 0; i < GENRADIX_ARY; i++)
			if (n->children[i])
				genradix_free_recurse(n->children[i], depth - 1);
	genradix_free_node(n);
}

} // namespace

extern "C" void *__genradix_ptr(struct __genradix *radix, size_t offset)
{
	struct genradix_root *r = smp_load_acquire(&radix->root);
	struct genradix_node *n = genradix_root_to_node(r);
	unsigned int level = genradix_root_to_depth(r);

	if (!n || !genradix_depth_covers(level, offset))
		return nullptr;
	while (level) {
		level--;
		size_t idx = genradix_child_index(level, &offset);
		n = smp_load_acquire(&n->children[idx]);
		if (!n)
			return nullptr;
	}
	return &n->data[offset];
}

extern "C" void *__genradix_ptr_alloc(struct __genradix *radix, size_t offset, gfp_t gfp)
{
	struct genradix_root *v = smp_load_acquire(&radix->root);
	struct genradix_node *n, *new_node = nullptr;
	unsigned int level;

	// Grow at the top until the tree reaches offset.
	for (;;) {
		struct genradix_root *r = v;

		n = genradix_root_to_node(r);
		level = genradix_root_to_depth(r);
		if (n && genradix_depth_covers(level, offset))
			break;
		if (!new_node) {
			new_node = genradix_alloc_node(gfp);
			if (!new_node)
				return nullptr;
		}
		new_node->children[0] = n;
		struct genradix_root *new_root = genradix_make_root(new_node, n ? level + 1 : 0);
		v = cmpxchg_release(&radix->root, r, new_root);
		if (v == r) {
			v = new_root;
			new_node = nullptr;
		} else {
			// Another CPU grew the tree first: the spare may yet serve
			// below, and must not carry a stale child there.
			new_node->children[0] = nullptr;
		}
	}

	while (level--) {
		struct genradix_node **p = &n->children[genradix_child_index(level, &offset)];
		struct genradix_node *child = smp_load_acquire(p);

		if (!child) {
			if (!new_node) {
				new_node = genradix_alloc_node(gfp);
				if (!new_node)
					return nullptr;
			}
			child = cmpxchg_release(p, nullptr, new_node);
			if (!child) {
				child = new_node;
				new_node = nullptr;
			}
		}
		n = child;
	}

	if (new_node)
		genradix_free_node(new_node);
	return &n->data[offset];
}

extern "C" void *__genradix_iter_peek(struct genradix_iter *iter, struct __genradix *radix, size_t objs_per_page)
{
	if (iter->offset == ~0UL)
		return nullptr;
restart:
	struct genradix_root *r = smp_load_acquire(&radix->root);
	struct genradix_node *n = genradix_root_to_node(r);
	unsigned int level = genradix_root_to_depth(r);

	if (!n || !genradix_depth_covers(level, iter->offset))
		return nullptr;

	while (level) {
		level--;
		unsigned int shift = genradix_depth_shift(level);
		size_t i = (iter->offset >> shift) & (GENRADIX_ARY - 1);
		struct genradix_node *child;

		while (!(child = smp_load_acquire(&n->children[i]))) {
			size_t child_size = 1UL << shift;

			// Nothing allocated from here: jump to the next child's range,
			// unless that lies past the last byte (the offset wraps to 0).
			size_t next = (iter->offset & ~(child_size - 1)) + child_size;
			if (!next) {
				iter->offset = ~0UL;
				iter->pos = ~0UL;
				return nullptr;
			}
			iter->offset = next;
			iter->pos = (next >> PAGE_SHIFT) * objs_per_page;
			// Past this node's last child: find the new offset from the top.
			if (++i == GENRADIX_ARY)
				goto restart;
		}
		n = child;
	}
	return &n->data[iter->offset & (PAGE_SIZE - 1)];
}

extern "C" int __genradix_prealloc(struct __genradix *radix, size_t size, gfp_t gfp)
{
	for (size_t offset = 0; offset < size; offset += PAGE_SIZE) {
		if (!__genradix_ptr_alloc(radix, offset, gfp))
			return -ENOMEM;
		if (offset > ~0UL - PAGE_SIZE)
			break;
	}
	return 0;
}

extern "C" void __genradix_free(struct __genradix *radix)
{
	struct genradix_root *r = xchg(&radix->root, nullptr);

	if (r)
		genradix_free_recurse(genradix_root_to_node(r), genradix_root_to_depth(r));
}
