/*
 * Flexible arrays: up to several hundred megabytes of fixed-size elements
 * from one 64 KB base block and 64 KB parts allocated as elements are
 * stored, so no allocation is ever larger than a page. Arrays of at most
 * FLEX_ARRAY_BASE_BYTES_LEFT bytes live entirely in the base block.
 * The caller serialises access to one array.
 */
#pragma once

#include <tovek/gfp_types.h>
#include <tovek/reciprocal_div.h>
#include <tovek/types.h>
#include <asm/memory.h>

#define FLEX_ARRAY_PART_SIZE PAGE_SIZE
#define FLEX_ARRAY_BASE_SIZE PAGE_SIZE

/* Fill of new parts and cleared elements; a part of nothing else is empty. */
#define FLEX_ARRAY_FREE 0x6c

struct flex_array_part {
	char elements[FLEX_ARRAY_PART_SIZE];
};

/* Header fields, then part pointers up to the end of the 64 KB block. */
#define FLEX_ARRAY_HEADER_SIZE 24
#define FLEX_ARRAY_BASE_BYTES_LEFT (FLEX_ARRAY_BASE_SIZE - FLEX_ARRAY_HEADER_SIZE)
#define FLEX_ARRAY_NR_BASE_PTRS (FLEX_ARRAY_BASE_BYTES_LEFT / sizeof(struct flex_array_part *))
#define FLEX_ARRAY_ELEMENTS_PER_PART(size) (FLEX_ARRAY_PART_SIZE / (size))

struct flex_array {
	int element_size;
	int total_nr_elements;
	int elems_per_part;
	struct reciprocal_value reciprocal_elems;
	// Small arrays keep their elements here instead of pointers.
	struct flex_array_part *parts[FLEX_ARRAY_NR_BASE_PTRS];
};

static_assert(__builtin_offsetof(struct flex_array, parts) == FLEX_ARRAY_HEADER_SIZE);
static_assert(sizeof(struct flex_array) == FLEX_ARRAY_BASE_SIZE);
static_assert(FLEX_ARRAY_NR_BASE_PTRS == 8189);

extern "C" {
/*
 * An array of total elements of element_size bytes, or NULL when total is
 * above what the geometry holds, element_size is negative or above a part,
 * or memory runs out. The elements read as FLEX_ARRAY_FREE bytes unless
 * flags ask for zeroed memory.
 */
struct flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags);
/* Copies one element in; 0, -ENOSPC past the end, -ENOMEM for its part. */
int flex_array_put(struct flex_array *fa, unsigned int element_nr, const void *src, gfp_t flags);
/* The element's address, or NULL out of range or when its part is missing. */
void *flex_array_get(struct flex_array *fa, unsigned int element_nr);
/* For arrays of pointers: the pointer stored in the element, or NULL. */
void *flex_array_get_ptr(struct flex_array *fa, unsigned int element_nr);
/* Refills one element with FLEX_ARRAY_FREE; -ENOSPC past the end, -EINVAL with no part. */
int flex_array_clear(struct flex_array *fa, unsigned int element_nr);
/*
 * Allocates the missing parts for elements [start, start + nr_elements);
 * -ENOSPC when any of them is past the end, -ENOMEM.
 */
int flex_array_prealloc(struct flex_array *fa, unsigned int start, unsigned int nr_elements, gfp_t flags);
/* Frees the parts holding only FLEX_ARRAY_FREE bytes; returns how many. */
int flex_array_shrink(struct flex_array *fa);
void flex_array_free_parts(struct flex_array *fa);
void flex_array_free(struct flex_array *fa);
}
