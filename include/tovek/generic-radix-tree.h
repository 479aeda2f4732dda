/*
 * Generic radix trees: sparse arrays of bytes in page-sized nodes that
 * grow on demand. Readers and allocating writers need no lock: nodes are
 * published once, zeroed, and never move or go away before the tree is
 * freed. The typed front end, genradix<T>, places objects so that none
 * crosses a page.
 */
#pragma once

#include <tovek/errno.h>
#include <tovek/gfp_types.h>
#include <tovek/types.h>
#include <asm/memory.h>

/* Top node's address with the tree depth in its low bits. */
struct genradix_root;

struct __genradix {
	struct genradix_root *root;
};

/* Position of an iteration: all ones in both once past the end. */
struct genradix_iter {
	size_t offset;	// byte offset in the tree
	size_t pos;	// index of the object at offset
};

extern "C" {
/* The byte at offset, or NULL when its leaf was never allocated. */
void *__genradix_ptr(struct __genradix *radix, size_t offset);
/* The same, allocating zeroed nodes on the way; NULL when memory runs out. */
void *__genradix_ptr_alloc(struct __genradix *radix, size_t offset, gfp_t gfp);
/* Allocates every leaf holding bytes 0 to size - 1; 0 or -ENOMEM. */
int __genradix_prealloc(struct __genradix *radix, size_t size, gfp_t gfp);
/*
 * The byte at the iterator, moving it first over subtrees never allocated;
 * NULL at the end.
 */
void *__genradix_iter_peek(struct genradix_iter *iter, struct __genradix *radix, size_t objs_per_page);
/* Empties the tree and frees every node; nobody may use the tree meanwhile. */
void __genradix_free(struct __genradix *radix);
}

/* A sparse array of T, objects numbered from 0. */
template <typename T>
struct genradix {
	static_assert(sizeof(T) <= PAGE_SIZE, "a genradix object must fit in a page");
	struct __genradix tree;
};

#define GENRADIX_OBJS_PER_PAGE(obj_size) (PAGE_SIZE / (obj_size))

/*
 * Byte offset of object idx; false when it lies beyond the address
 * space, where a wrapped offset would alias a smaller index.
 */
static inline bool __genradix_idx_to_offset(size_t idx, size_t obj_size, size_t *offset)
{
	size_t page, in_page;

	if (!(obj_size & (obj_size - 1)))
		return !__builtin_mul_overflow(idx, obj_size, offset);
	page = idx / GENRADIX_OBJS_PER_PAGE(obj_size);
	in_page = (idx % GENRADIX_OBJS_PER_PAGE(obj_size)) * obj_size;
	return !__builtin_mul_overflow(page, PAGE_SIZE, offset) && !__builtin_add_overflow(*offset, in_page, offset);
}

/* Moves the iterator to the next object, over the unusable tail of a page. */
static inline void __genradix_iter_advance(struct genradix_iter *iter, size_t obj_size)
{
	size_t next = iter->offset + obj_size;

	if ((obj_size & (obj_size - 1)) && (next & (PAGE_SIZE - 1)) + obj_size > PAGE_SIZE)
		next = (next | (PAGE_SIZE - 1)) + 1;
	// Past the last byte the offset would wrap and start over from 0.
	if (next <= iter->offset) {
		iter->offset = ~0UL;
		iter->pos = ~0UL;
		return;
	}
	iter->offset = next;
	iter->pos++;
}

template <typename T>
static inline void genradix_init(genradix<T> *radix)
{
	radix->tree.root = nullptr;
}

template <typename T>
static inline void genradix_free(genradix<T> *radix)
{
	__genradix_free(&radix->tree);
}

/* Object idx, or NULL when its page was never allocated. */
template <typename T>
static inline T *genradix_ptr(genradix<T> *radix, size_t idx)
{
	size_t offset;

	if (!__genradix_idx_to_offset(idx, sizeof(T), &offset))
		return nullptr;
	return static_cast<T *>(__genradix_ptr(&radix->tree, offset));
}

/* Object idx, allocating its page zeroed; NULL when that fails. */
template <typename T>
static inline T *genradix_ptr_alloc(genradix<T> *radix, size_t idx, gfp_t gfp)
{
	size_t offset;

	if (!__genradix_idx_to_offset(idx, sizeof(T), &offset))
		return nullptr;
	return static_cast<T *>(__genradix_ptr_alloc(&radix->tree, offset, gfp));
}

/* Allocates the pages of objects 0 to nr - 1. */
template <typename T>
static inline int genradix_prealloc(genradix<T> *radix, size_t nr, gfp_t gfp)
{
	size_t offset;

	if (!nr)
		return 0;
	if (!__genradix_idx_to_offset(nr - 1, sizeof(T), &offset) || __builtin_add_overflow(offset, sizeof(T), &offset))
		return -ENOMEM;
	return __genradix_prealloc(&radix->tree, offset, gfp);
}

/* An iterator starting at object idx. */
template <typename T>
static inline struct genradix_iter genradix_iter_init(genradix<T> *radix, size_t idx)
{
	struct genradix_iter iter = { 0, idx };

	if (!__genradix_idx_to_offset(idx, sizeof(T), &iter.offset))
		iter.offset = iter.pos = ~0UL;
	return iter;
}

/* The object at the iterator or the next allocated one; NULL at the end. */
template <typename T>
static inline T *genradix_iter_peek(struct genradix_iter *iter, genradix<T> *radix)
{
	return static_cast<T *>(__genradix_iter_peek(iter, &radix->tree, GENRADIX_OBJS_PER_PAGE(sizeof(T))));
}

template <typename T>
static inline void genradix_iter_advance(struct genradix_iter *iter, genradix<T> *radix)
{
	__genradix_iter_advance(iter, sizeof(T));
}

/* Every object in an allocated page, in index order; iter.pos is its index. */
#define genradix_for_each(radix, iter, p)                                   \
	for (iter = genradix_iter_init(radix, 0);                            \
	     (p = genradix_iter_peek(&iter, radix)) != nullptr;              \
	     genradix_iter_advance(&iter, radix))
