/*
 * Flexible arrays. Element i lives in part i / elems_per_part, found by a
 * reciprocal multiplication rather than a division, or directly in the
 * base block's pointer space when the whole array fits there.
 */
#include <tovek/errno.h>
#include <tovek/flex_array.h>
#include <tovek/slab.h>
#include <tovek/string.h>

namespace {

bool elements_fit_in_base(const struct flex_array *fa)
{
	size_t data_size = static_cast<size_t>(fa->element_size) * static_cast<unsigned int>(fa->total_nr_elements);

	return data_size <= FLEX_ARRAY_BASE_BYTES_LEFT;
}

unsigned int fa_element_to_part_nr(const struct flex_array *fa, unsigned int element_nr)
{
	return reciprocal_divide(element_nr, fa->reciprocal_elems);
}

/* Byte offset of the element inside its part. */
size_t index_inside_part(const struct flex_array *fa, unsigned int element_nr, unsigned int part_nr)
{
	unsigned int part_offset = element_nr - part_nr * static_cast<unsigned int>(fa->elems_per_part);

	return static_cast<size_t>(part_offset) * static_cast<unsigned int>(fa->element_size);
}

/* The base block seen as the one part of an array that fits in it. */
struct flex_array_part *base_part(struct flex_array *fa)
{
	return reinterpret_cast<struct flex_array_part *>(&fa->parts[0]);
}

bool out_of_range(const struct flex_array *fa, unsigned int element_nr)
{
	return element_nr >= static_cast<unsigned int>(fa->total_nr_elements);
}

struct flex_array_part *fa_get_part(struct flex_array *fa, unsigned int part_nr, gfp_t flags)
{
	struct flex_array_part *part = fa->parts[part_nr];

	if (!part) {
		part = static_cast<struct flex_array_part *>(kmalloc(sizeof(struct flex_array_part), flags));
		if (!part)
			return nullptr;
		if (!(flags & __GFP_ZERO))
			memset(part, FLEX_ARRAY_FREE, sizeof(struct flex_array_part));
		fa->parts[part_nr] = part;
	}
	return part;
}

bool part_is_free(const struct flex_array_part *part)
{
	for (size_t i = 0; i < sizeof(part->elements); i++)
		if (part->elements[i] != FLEX_ARRAY_FREE)
			return false;
	return true;
}

} // namespace

extern "C" struct flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags)
{
	int elems_per_part = 0;
	struct reciprocal_value reciprocal_elems = {};
	unsigned int max_size = 0;

	// Elements of a part's size at most: a larger one would give no
	// elements per part and a reciprocal of 0.
	if (element_size < 0 || static_cast<unsigned int>(element_size) > FLEX_ARRAY_PART_SIZE)
		return nullptr;
	if (element_size) {
		elems_per_part = static_cast<int>(FLEX_ARRAY_ELEMENTS_PER_PART(element_size));
		reciprocal_elems = reciprocal_value(static_cast<u32>(elems_per_part));
		max_size = static_cast<unsigned int>(FLEX_ARRAY_NR_BASE_PTRS * elems_per_part);
	}
	if (total > max_size)
		return nullptr;

	struct flex_array *fa = static_cast<struct flex_array *>(kzalloc(sizeof(struct flex_array), flags));
	if (!fa)
		return nullptr;
	fa->element_size = element_size;
	fa->total_nr_elements = static_cast<int>(total);
	fa->elems_per_part = elems_per_part;
	fa->reciprocal_elems = reciprocal_elems;
	if (elements_fit_in_base(fa) && !(flags & __GFP_ZERO))
		memset(base_part(fa), FLEX_ARRAY_FREE, FLEX_ARRAY_BASE_BYTES_LEFT);
	return fa;
}

extern "C" void flex_array_free_parts(struct flex_array *fa)
{
	if (elements_fit_in_base(fa))
		return;
	for (size_t part_nr = 0; part_nr < FLEX_ARRAY_NR_BASE_PTRS; part_nr++) {
		kfree(fa->parts[part_nr]);
		fa->parts[part_nr] = nullptr;
	}
}

extern "C" void flex_array_free(struct flex_array *fa)
{
	flex_array_free_parts(fa);
	kfree(fa);
}

extern "C" int flex_array_put(struct flex_array *fa, unsigned int element_nr, const void *src, gfp_t flags)
{
	unsigned int part_nr = 0;
	struct flex_array_part *part;

	if (!fa->element_size)
		return 0;
	if (out_of_range(fa, element_nr))
		return -ENOSPC;
	if (elements_fit_in_base(fa)) {
		part = base_part(fa);
	} else {
		part_nr = fa_element_to_part_nr(fa, element_nr);
		part = fa_get_part(fa, part_nr, flags);
		if (!part)
			return -ENOMEM;
	}
	memcpy(&part->elements[index_inside_part(fa, element_nr, part_nr)], src,
	       static_cast<size_t>(fa->element_size));
	return 0;
}

extern "C" int flex_array_clear(struct flex_array *fa, unsigned int element_nr)
{
	unsigned int part_nr = 0;
	struct flex_array_part *part;

	if (!fa->element_size)
		return 0;
	if (out_of_range(fa, element_nr))
		return -ENOSPC;
	if (elements_fit_in_base(fa)) {
		part = base_part(fa);
	} else {
		part_nr = fa_element_to_part_nr(fa, element_nr);
		part = fa->parts[part_nr];
		if (!part)
			return -EINVAL;
	}
	memset(&part->elements[index_inside_part(fa, element_nr, part_nr)], FLEX_ARRAY_FREE,
	       static_cast<size_t>(fa->element_size));
	return 0;
}

extern "C" int flex_array_prealloc(struct flex_array *fa, unsigned int start, unsigned int nr_elements, gfp_t flags)
{
	if (!start && !nr_elements)
		return 0;
	if (out_of_range(fa, start))
		return -ENOSPC;
	if (!nr_elements)
		return 0;
	// Compare the count with the room left: start + nr_elements - 1 may
	// wrap to a small index and pass for a range inside the array.
	if (nr_elements > static_cast<unsigned int>(fa->total_nr_elements) - start)
		return -ENOSPC;
	if (!fa->element_size || elements_fit_in_base(fa))
		return 0;

	unsigned int end = start + nr_elements - 1;
	unsigned int start_part = fa_element_to_part_nr(fa, start);
	unsigned int end_part = fa_element_to_part_nr(fa, end);
	for (unsigned int part_nr = start_part; part_nr <= end_part; part_nr++)
		if (!fa_get_part(fa, part_nr, flags))
			return -ENOMEM;
	return 0;
}

extern "C" void *flex_array_get(struct flex_array *fa, unsigned int element_nr)
{
	unsigned int part_nr = 0;
	struct flex_array_part *part;

	if (!fa->element_size)
		return nullptr;
	if (out_of_range(fa, element_nr))
		return nullptr;
	if (elements_fit_in_base(fa)) {
		part = base_part(fa);
	} else {
		part_nr = fa_element_to_part_nr(fa, element_nr);
		part = fa->parts[part_nr];
		if (!part)
			return nullptr;
	}
	return &part->elements[index_inside_part(fa, element_nr, part_nr)];
}

extern "C" void *flex_array_get_ptr(struct flex_array *fa, unsigned int element_nr)
{
	void **tmp = static_cast<void **>(flex_array_get(fa, element_nr));

	return tmp ? *tmp : nullptr;
}

extern "C" int flex_array_shrink(struct flex_array *fa)
{
	int ret = 0;

	if (!fa->total_nr_elements || elements_fit_in_base(fa))
		return 0;
	for (size_t part_nr = 0; part_nr < FLEX_ARRAY_NR_BASE_PTRS; part_nr++) {
		struct flex_array_part *part = fa->parts[part_nr];

		if (part && part_is_free(part)) {
			fa->parts[part_nr] = nullptr;
			kfree(part);
			ret++;
		}
	}
	return ret;
}
