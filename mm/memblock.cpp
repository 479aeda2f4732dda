/*
 * Boot memory regions: the RAM the firmware describes ("memory") and the
 * ranges in use ("reserved"), each a sorted array of non-overlapping
 * regions. Boot allocations are carved from memory minus reserved.
 * At the end of boot the free pages are handed to the page allocator.
 *
 * PENDING(debugfs): the "memblock" debugfs directory (no debugfs yet).
 */
#include "internal.h"

#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/memblock.h>
#include <tovek/pfn.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <asm/memory.h>

#define memblock_dbg(fmt, ...)                          \
	do {                                            \
		if (memblock_debug)                     \
			pr_info(fmt, ##__VA_ARGS__);    \
	} while (0)

#define RET_IP (__builtin_return_address(0))

// Alignment used when a caller passes 0: a cache line.
#define MEMBLOCK_DEFAULT_ALIGN 64

static struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS] = {
	{ 0, 0, MEMBLOCK_NONE, MAX_NUMNODES },
};
static struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_RESERVED_REGIONS] = {
	{ 0, 0, MEMBLOCK_NONE, MAX_NUMNODES },
};

extern "C" {
struct memblock memblock = {
	.bottom_up = false,
	.current_limit = MEMBLOCK_ALLOC_ANYWHERE,
	.memory = { 1, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions, "memory" },
	.reserved = { 1, INIT_MEMBLOCK_RESERVED_REGIONS, 0, memblock_reserved_init_regions,
		      "reserved" },
};

int memblock_debug;
int memblock_can_resize;
bool system_has_some_mirror;
}

static int memblock_memory_in_slab;
static int memblock_reserved_in_slab;

static enum memblock_flags choose_memblock_flags(void)
{
	return system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
}

/* Shrinks size so that base + size stays within the address space. */
static phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size)
{
	return *size = min(*size, PHYS_ADDR_MAX - base);
}

static bool memblock_addrs_overlap(phys_addr_t base1, phys_addr_t size1, phys_addr_t base2,
				   phys_addr_t size2)
{
	return base1 < base2 + size2 && base2 < base1 + size1;
}

extern "C" bool memblock_overlaps_region(struct memblock_type *type, phys_addr_t base,
					 phys_addr_t size)
{
	memblock_cap_size(base, &size);
	for (unsigned long i = 0; i < type->cnt; i++)
		if (memblock_addrs_overlap(base, size, type->regions[i].base, type->regions[i].size))
			return true;
	return false;
}

/* ------------------------------------------------------ region arrays */

static void memblock_remove_region(struct memblock_type *type, unsigned long r)
{
	type->total_size -= type->regions[r].size;
	memmove(&type->regions[r], &type->regions[r + 1],
		(type->cnt - (r + 1)) * sizeof(type->regions[r]));
	type->cnt--;

	// An empty list keeps one zero-sized region.
	if (type->cnt == 0) {
		WARN_ON(type->total_size != 0);
		type->cnt = 1;
		type->regions[0] = { 0, 0, MEMBLOCK_NONE, MAX_NUMNODES };
	}
}

static void memblock_insert_region(struct memblock_type *type, unsigned long idx,
				   phys_addr_t base, phys_addr_t size, int nid,
				   enum memblock_flags flags)
{
	struct memblock_region *rgn = &type->regions[idx];

	BUG_ON(type->cnt >= type->max);
	memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
	*rgn = { base, size, flags, nid };
	type->cnt++;
	type->total_size += size;
}

static void memblock_merge_regions(struct memblock_type *type)
{
	unsigned long i = 0;

	while (i < type->cnt - 1) {
		struct memblock_region *cur = &type->regions[i];
		struct memblock_region *next = &type->regions[i + 1];

		if (cur->base + cur->size != next->base || cur->nid != next->nid ||
		    cur->flags != next->flags) {
			BUG_ON(cur->base + cur->size > next->base);
			i++;
			continue;
		}
		cur->size += next->size;
		memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
		type->cnt--;
	}
}

static int memblock_double_array(struct memblock_type *type, phys_addr_t new_area_start,
				 phys_addr_t new_area_size);

static int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
			      int nid, enum memblock_flags flags)
{
	bool insert = false;
	phys_addr_t obase = base;
	phys_addr_t end = base + memblock_cap_size(base, &size);
	unsigned long nr_new;

	if (!size)
		return 0;

	if (type->regions[0].size == 0) {
		WARN_ON(type->cnt != 1 || type->total_size);
		type->regions[0] = { base, size, flags, nid };
		type->total_size = size;
		return 0;
	}

	// The first pass counts the gaps to insert, so that the array can grow
	// before anything changes; the second inserts them.
repeat:
	base = obase;
	nr_new = 0;

	unsigned long idx;
	for (idx = 0; idx < type->cnt; idx++) {
		struct memblock_region *rgn = &type->regions[idx];
		phys_addr_t rbase = rgn->base;
		phys_addr_t rend = rbase + rgn->size;

		if (rbase >= end)
			break;
		if (rend <= base)
			continue;
		if (rbase > base) {
			if (!insert) {
				WARN_ON(nid != rgn->nid);
				WARN_ON(flags != rgn->flags);
			}
			nr_new++;
			if (insert)
				memblock_insert_region(type, idx++, base, rbase - base, nid, flags);
		}
		base = min(rend, end);
	}

	if (base < end) {
		nr_new++;
		if (insert)
			memblock_insert_region(type, idx, base, end - base, nid, flags);
	}

	if (!nr_new)
		return 0;

	if (!insert) {
		while (type->cnt + nr_new > type->max)
			if (memblock_double_array(type, obase, size) < 0)
				return -ENOMEM;
		insert = true;
		goto repeat;
	}

	memblock_merge_regions(type);
	return 0;
}

static int memblock_double_array(struct memblock_type *type, phys_addr_t new_area_start,
				 phys_addr_t new_area_size)
{
	if (!memblock_can_resize)
		return -1;

	struct memblock_region *old_array = type->regions;
	phys_addr_t old_size = type->max * sizeof(struct memblock_region);
	phys_addr_t new_size = old_size << 1;
	// Boot memory is handed out in whole pages; so is the new array.
	phys_addr_t old_alloc_size = PAGE_ALIGN(old_size);
	phys_addr_t new_alloc_size = PAGE_ALIGN(new_size);
	int *in_slab = type == &memblock.memory ? &memblock_memory_in_slab
						: &memblock_reserved_in_slab;
	bool use_slab = slab_is_available();
	struct memblock_region *new_array;
	phys_addr_t addr;

	if (use_slab) {
		new_array = static_cast<struct memblock_region *>(kmalloc(new_size, GFP_KERNEL));
		addr = new_array ? __pa(new_array) : 0;
	} else if (memblock_handed_over) {
		// Free ranges are the page allocator's now; the list stays as it is.
		addr = 0;
		new_array = nullptr;
	} else {
		// Stay clear of the range being reserved: it is not in the list yet.
		if (type != &memblock.reserved)
			new_area_start = new_area_size = 0;

		addr = memblock_find_in_range(new_area_start + new_area_size, memblock.current_limit,
					      new_alloc_size, PAGE_SIZE);
		if (!addr && new_area_size)
			addr = memblock_find_in_range(0, min(new_area_start, memblock.current_limit),
						      new_alloc_size, PAGE_SIZE);
		new_array = addr ? static_cast<struct memblock_region *>(__va(addr)) : nullptr;
	}
	if (!addr) {
		pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", type->name,
		       type->max, type->max * 2);
		return -1;
	}

	memblock_dbg("memblock: %s is doubled to %ld at [%#010llx-%#010llx]", type->name,
		     type->max * 2, static_cast<unsigned long long>(addr),
		     static_cast<unsigned long long>(addr + new_size - 1));

	memcpy(new_array, type->regions, old_size);
	memset(new_array + type->max, 0, old_size);
	type->regions = new_array;
	type->max <<= 1;

	if (*in_slab)
		kfree(old_array);
	else if (old_array != memblock_memory_init_regions &&
		 old_array != memblock_reserved_init_regions)
		memblock_free(__pa(old_array), old_alloc_size);

	// The list may itself be "reserved": max is already doubled, so this
	// cannot recurse into another doubling.
	if (!use_slab)
		BUG_ON(memblock_reserve(addr, new_alloc_size));

	*in_slab = use_slab;
	return 0;
}

/*
 * Splits regions so that [base, base + size) begins and ends on region
 * boundaries; [*start_rgn, *end_rgn) are then the regions inside it.
 */
static int memblock_isolate_range(struct memblock_type *type, phys_addr_t base,
				  phys_addr_t size, int *start_rgn, int *end_rgn)
{
	phys_addr_t end = base + memblock_cap_size(base, &size);

	*start_rgn = *end_rgn = 0;
	if (!size)
		return 0;

	// A split adds at most two regions.
	while (type->cnt + 2 > type->max)
		if (memblock_double_array(type, base, size) < 0)
			return -ENOMEM;

	for (int idx = 0; idx < static_cast<int>(type->cnt); idx++) {
		struct memblock_region *rgn = &type->regions[idx];
		phys_addr_t rbase = rgn->base;
		phys_addr_t rend = rbase + rgn->size;

		if (rbase >= end)
			break;
		if (rend <= base)
			continue;

		if (rbase < base) {
			// Split off the part below; go on with the upper piece.
			rgn->base = base;
			rgn->size -= base - rbase;
			type->total_size -= base - rbase;
			memblock_insert_region(type, idx, rbase, base - rbase, rgn->nid, rgn->flags);
		} else if (rend > end) {
			// Split off the part above; look at the lower piece again.
			rgn->base = end;
			rgn->size -= end - rbase;
			type->total_size -= end - rbase;
			memblock_insert_region(type, idx--, rbase, end - rbase, rgn->nid, rgn->flags);
		} else {
			if (!*end_rgn)
				*start_rgn = idx;
			*end_rgn = idx + 1;
		}
	}
	return 0;
}

static int memblock_remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);

	if (ret)
		return ret;
	for (int i = end_rgn - 1; i >= start_rgn; i--)
		memblock_remove_region(type, i);
	return 0;
}

static int memblock_setclr_flag(phys_addr_t base, phys_addr_t size, bool set,
				enum memblock_flags flag)
{
	struct memblock_type *type = &memblock.memory;
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);

	if (ret)
		return ret;
	for (int i = start_rgn; i < end_rgn; i++) {
		struct memblock_region *r = &type->regions[i];
		r->flags = static_cast<enum memblock_flags>(set ? r->flags | flag : r->flags & ~flag);
	}
	memblock_merge_regions(type);
	return 0;
}

/* ------------------------------------------------------- list editing */

/* caller is the return address of the public entry point, shown with %pS. */
static void memblock_dbg_range(const char *what, phys_addr_t base, phys_addr_t size,
			       void *caller)
{
	phys_addr_t end = base + size - 1;

	memblock_dbg("%s: [%pa-%pa] %pS\n", what, &base, &end, caller);
}

extern "C" int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid)
{
	return memblock_add_range(&memblock.memory, base, size, nid, MEMBLOCK_NONE);
}

extern "C" int memblock_add(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg_range("memblock_add", base, size, RET_IP);
	return memblock_add_range(&memblock.memory, base, size, MAX_NUMNODES, MEMBLOCK_NONE);
}

extern "C" int memblock_remove(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg_range("memblock_remove", base, size, RET_IP);
	return memblock_remove_range(&memblock.memory, base, size);
}

extern "C" int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg_range("memblock_reserve", base, size, RET_IP);
	return memblock_add_range(&memblock.reserved, base, size, MAX_NUMNODES, MEMBLOCK_NONE);
}

extern "C" int memblock_free(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg_range("   memblock_free", base, size, RET_IP);
	return memblock_remove_range(&memblock.reserved, base, size);
}

extern "C" int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(base, size, true, MEMBLOCK_HOTPLUG);
}

extern "C" int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(base, size, false, MEMBLOCK_HOTPLUG);
}

extern "C" int memblock_mark_mirror(phys_addr_t base, phys_addr_t size)
{
	system_has_some_mirror = true;
	return memblock_setclr_flag(base, size, true, MEMBLOCK_MIRROR);
}

extern "C" int memblock_mark_nomap(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(base, size, true, MEMBLOCK_NOMAP);
}

extern "C" int memblock_clear_nomap(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(base, size, false, MEMBLOCK_NOMAP);
}

extern "C" int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type,
				 int nid)
{
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);

	if (ret)
		return ret;
	for (int i = start_rgn; i < end_rgn; i++)
		type->regions[i].nid = nid;
	memblock_merge_regions(type);
	return 0;
}

extern "C" void memblock_trim_memory(phys_addr_t align)
{
	struct memblock_type *mem = &memblock.memory;

	for (unsigned long i = 0; i < mem->cnt;) {
		struct memblock_region *r = &mem->regions[i];
		phys_addr_t orig_start = r->base;
		phys_addr_t orig_end = r->base + r->size;
		phys_addr_t start = ALIGN(orig_start, align);
		phys_addr_t end = ALIGN_DOWN(orig_end, align);

		// Rounding the base up may wrap at the top of the address space.
		if (start >= orig_start && start < end) {
			mem->total_size -= r->size - (end - start);
			r->base = start;
			r->size = end - start;
			i++;
		} else if (r->size) {
			memblock_remove_region(mem, i);
		} else {
			i++;
		}
	}
}

extern "C" void memblock_set_current_limit(phys_addr_t limit)
{
	memblock.current_limit = limit;
}

extern "C" phys_addr_t memblock_get_current_limit(void)
{
	return memblock.current_limit;
}

extern "C" void memblock_allow_resize(void)
{
	memblock_can_resize = 1;
}

/* ------------------------------------------------------------ queries */

extern "C" phys_addr_t memblock_phys_mem_size(void)
{
	return memblock.memory.total_size;
}

extern "C" phys_addr_t memblock_reserved_size(void)
{
	return memblock.reserved.total_size;
}

extern "C" phys_addr_t memblock_start_of_DRAM(void)
{
	return memblock.memory.regions[0].base;
}

extern "C" phys_addr_t memblock_end_of_DRAM(void)
{
	const struct memblock_region *last = &memblock.memory.regions[memblock.memory.cnt - 1];

	return last->base + last->size;
}

static int memblock_search(struct memblock_type *type, phys_addr_t addr)
{
	unsigned long left = 0, right = type->cnt;

	do {
		unsigned long mid = (right + left) / 2;

		if (addr < type->regions[mid].base)
			right = mid;
		else if (addr >= type->regions[mid].base + type->regions[mid].size)
			left = mid + 1;
		else
			return static_cast<int>(mid);
	} while (left < right);
	return -1;
}

extern "C" bool memblock_is_memory(phys_addr_t addr)
{
	return memblock_search(&memblock.memory, addr) != -1;
}

extern "C" bool memblock_is_map_memory(phys_addr_t addr)
{
	int i = memblock_search(&memblock.memory, addr);

	return i != -1 && !(memblock.memory.regions[i].flags & MEMBLOCK_NOMAP);
}

extern "C" bool memblock_is_reserved(phys_addr_t addr)
{
	return memblock_search(&memblock.reserved, addr) != -1;
}

extern "C" bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
	int idx = memblock_search(&memblock.memory, base);
	phys_addr_t end = base + memblock_cap_size(base, &size);

	if (idx == -1)
		return false;
	const struct memblock_region *r = &memblock.memory.regions[idx];
	return r->base <= base && r->base + r->size >= end;
}

extern "C" bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
	return memblock_overlaps_region(&memblock.reserved, base, size);
}

extern "C" int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn,
				       unsigned long *end_pfn)
{
	struct memblock_type *type = &memblock.memory;
	int mid = memblock_search(type, PFN_PHYS(pfn));

	if (mid == -1)
		return -1;
	*start_pfn = PFN_DOWN(type->regions[mid].base);
	*end_pfn = PFN_DOWN(type->regions[mid].base + type->regions[mid].size);
	return type->regions[mid].nid;
}

/* ---------------------------------------------------- range iterators */

static int memblock_check_nid(int nid)
{
	if (WARN_ONCE(nid == MAX_NUMNODES,
		      "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n"))
		return NUMA_NO_NODE;
	return nid;
}

static bool should_skip_region(const struct memblock_region *m, int nid, int flags)
{
	if (nid != NUMA_NO_NODE && nid != m->nid)
		return true;
	// Hot-pluggable memory must stay free for the movable zone.
	if (movable_node_enabled && (m->flags & MEMBLOCK_HOTPLUG))
		return true;
	if ((flags & MEMBLOCK_MIRROR) && !(m->flags & MEMBLOCK_MIRROR))
		return true;
	if ((m->flags & MEMBLOCK_NOMAP) && !(flags & MEMBLOCK_NOMAP))
		return true;
	return false;
}

static u64 cursor(int idx_a, int idx_b)
{
	return static_cast<u32>(idx_a) | static_cast<u64>(static_cast<u32>(idx_b)) << 32;
}

static void set_out(phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid,
		    phys_addr_t start, phys_addr_t end, int nid)
{
	if (out_start)
		*out_start = start;
	if (out_end)
		*out_end = end;
	if (out_nid)
		*out_nid = nid;
}

/*
 * The cursor's low half indexes type_a, its high half the gaps of type_b:
 * gap j runs from the end of region j - 1 to the base of region j.
 */
extern "C" void __next_mem_range(u64 *idx, int nid, enum memblock_flags flags,
				 struct memblock_type *type_a, struct memblock_type *type_b,
				 phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
	int idx_a = static_cast<int>(*idx & 0xffffffff);
	int idx_b = static_cast<int>(*idx >> 32);

	nid = memblock_check_nid(nid);

	for (; idx_a < static_cast<int>(type_a->cnt); idx_a++) {
		const struct memblock_region *m = &type_a->regions[idx_a];
		phys_addr_t m_start = m->base;
		phys_addr_t m_end = m->base + m->size;

		if (should_skip_region(m, nid, flags))
			continue;

		if (!type_b) {
			set_out(out_start, out_end, out_nid, m_start, m_end, m->nid);
			*idx = cursor(idx_a + 1, idx_b);
			return;
		}

		for (; idx_b < static_cast<int>(type_b->cnt) + 1; idx_b++) {
			const struct memblock_region *r = &type_b->regions[idx_b];
			phys_addr_t r_start = idx_b ? r[-1].base + r[-1].size : 0;
			phys_addr_t r_end = idx_b < static_cast<int>(type_b->cnt) ? r->base
										 : PHYS_ADDR_MAX;

			if (r_start >= m_end)
				break;
			if (m_start < r_end) {
				set_out(out_start, out_end, out_nid, max(m_start, r_start),
					min(m_end, r_end), m->nid);
				if (m_end <= r_end)
					idx_a++;
				else
					idx_b++;
				*idx = cursor(idx_a, idx_b);
				return;
			}
		}
	}
	*idx = ~0ULL;
}

extern "C" void __next_mem_range_rev(u64 *idx, int nid, enum memblock_flags flags,
				     struct memblock_type *type_a, struct memblock_type *type_b,
				     phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
	int idx_a = static_cast<int>(*idx & 0xffffffff);
	int idx_b = static_cast<int>(*idx >> 32);

	nid = memblock_check_nid(nid);

	if (*idx == ~0ULL) {
		idx_a = static_cast<int>(type_a->cnt) - 1;
		idx_b = type_b ? static_cast<int>(type_b->cnt) : 0;
	}

	for (; idx_a >= 0; idx_a--) {
		const struct memblock_region *m = &type_a->regions[idx_a];
		phys_addr_t m_start = m->base;
		phys_addr_t m_end = m->base + m->size;

		if (should_skip_region(m, nid, flags))
			continue;

		if (!type_b) {
			set_out(out_start, out_end, out_nid, m_start, m_end, m->nid);
			*idx = cursor(idx_a - 1, idx_b);
			return;
		}

		for (; idx_b >= 0; idx_b--) {
			const struct memblock_region *r = &type_b->regions[idx_b];
			phys_addr_t r_start = idx_b ? r[-1].base + r[-1].size : 0;
			phys_addr_t r_end = idx_b < static_cast<int>(type_b->cnt) ? r->base
										 : PHYS_ADDR_MAX;

			if (r_end <= m_start)
				break;
			if (m_end > r_start) {
				set_out(out_start, out_end, out_nid, max(m_start, r_start),
					min(m_end, r_end), m->nid);
				// A gap with a start above zero has idx_b >= 1, so the
				// cursor never becomes all ones by accident.
				if (m_start >= r_start)
					idx_a--;
				else
					idx_b--;
				*idx = cursor(idx_a, idx_b);
				return;
			}
		}
	}
	*idx = ~0ULL;
}

extern "C" void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
				     unsigned long *out_end_pfn, int *out_nid)
{
	struct memblock_type *type = &memblock.memory;
	const struct memblock_region *r = nullptr;

	while (++*idx < static_cast<int>(type->cnt)) {
		r = &type->regions[*idx];
		if (PFN_UP(r->base) >= PFN_DOWN(r->base + r->size))
			continue;
		if (nid == MAX_NUMNODES || nid == r->nid)
			break;
	}
	if (*idx >= static_cast<int>(type->cnt)) {
		*idx = -1;
		return;
	}
	if (out_start_pfn)
		*out_start_pfn = PFN_UP(r->base);
	if (out_end_pfn)
		*out_end_pfn = PFN_DOWN(r->base + r->size);
	if (out_nid)
		*out_nid = r->nid;
}

extern "C" void __next_reserved_mem_region(u64 *idx, phys_addr_t *out_start,
					   phys_addr_t *out_end)
{
	struct memblock_type *type = &memblock.reserved;

	// The zero-sized placeholder of an empty list is not a region: as one
	// it would read as [0, all ones].
	if (*idx < type->cnt && type->regions[*idx].size) {
		const struct memblock_region *r = &type->regions[*idx];

		if (out_start)
			*out_start = r->base;
		if (out_end)
			*out_end = r->base + r->size - 1;
		*idx += 1;
		return;
	}
	*idx = ~0ULL;
}

/* ----------------------------------------------------- finding ranges */

static phys_addr_t find_range_bottom_up(phys_addr_t start, phys_addr_t end, phys_addr_t size,
					phys_addr_t align, int nid, enum memblock_flags flags)
{
	phys_addr_t this_start, this_end;
	u64 i;

	for_each_free_mem_range(i, nid, flags, &this_start, &this_end, nullptr) {
		this_start = min(max(this_start, start), end);
		this_end = min(max(this_end, start), end);

		phys_addr_t cand = ALIGN(this_start, align);
		if (cand >= this_start && cand < this_end && this_end - cand >= size)
			return cand;
	}
	return 0;
}

static phys_addr_t find_range_top_down(phys_addr_t start, phys_addr_t end, phys_addr_t size,
				       phys_addr_t align, int nid, enum memblock_flags flags)
{
	phys_addr_t this_start, this_end;
	u64 i;

	for_each_free_mem_range_reverse(i, nid, flags, &this_start, &this_end, nullptr) {
		this_start = min(max(this_start, start), end);
		this_end = min(max(this_end, start), end);

		if (this_end < size)
			continue;
		phys_addr_t cand = ALIGN_DOWN(this_end - size, align);
		if (cand >= this_start)
			return cand;
	}
	return 0;
}

extern "C" phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align,
						   phys_addr_t start, phys_addr_t end, int nid,
						   enum memblock_flags flags)
{
	// 0 and 1 both mean "accessible".
	if (end <= 1)
		end = memblock.current_limit;

	// The first page is never handed out: 0 means failure.
	start = max(start, static_cast<phys_addr_t>(PAGE_SIZE));
	end = max(start, end);

	if (memblock.bottom_up)
		return find_range_bottom_up(start, end, size, align, nid, flags);
	return find_range_top_down(start, end, size, align, nid, flags);
}

extern "C" phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end,
					      phys_addr_t size, phys_addr_t align)
{
	enum memblock_flags flags = choose_memblock_flags();

	for (;;) {
		phys_addr_t ret = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE,
							      flags);
		if (ret || !(flags & MEMBLOCK_MIRROR))
			return ret;
		pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
		flags = MEMBLOCK_NONE;
	}
}

/* --------------------------------------------------------- allocation */

static phys_addr_t repair_align(phys_addr_t align)
{
	if (align)
		return align;
	dump_stack();
	return MEMBLOCK_DEFAULT_ALIGN;
}

extern "C" {
bool memblock_handed_over;
}

static bool find_and_reserve(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
			     phys_addr_t max_addr, int nid, enum memblock_flags flags,
			     phys_addr_t *alloc)
{
	// The free ranges are the page allocator's now: a range taken here
	// would be handed out twice.
	if (WARN_ONCE(memblock_handed_over, "memblock: allocation after the hand-off to the page allocator\n")) {
		*alloc = 0;
		return false;
	}
	*alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, nid, flags);
	return *alloc && !memblock_reserve(*alloc, size);
}

extern "C" phys_addr_t __init memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align,
						       phys_addr_t start, phys_addr_t end, int nid,
						       enum memblock_flags flags)
{
	phys_addr_t found;

	if (find_and_reserve(size, repair_align(align), start, end, nid, flags, &found))
		return found;
	return 0;
}

extern "C" phys_addr_t __init memblock_alloc_range(phys_addr_t size, phys_addr_t align,
						   phys_addr_t start, phys_addr_t end,
						   enum memblock_flags flags)
{
	return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, flags);
}

extern "C" phys_addr_t __init memblock_alloc_base_nid(phys_addr_t size, phys_addr_t align,
						      phys_addr_t max_addr, int nid,
						      enum memblock_flags flags)
{
	return memblock_alloc_range_nid(size, align, 0, max_addr, nid, flags);
}

extern "C" phys_addr_t __init memblock_phys_alloc_nid(phys_addr_t size, phys_addr_t align,
						      int nid)
{
	enum memblock_flags flags = choose_memblock_flags();
	phys_addr_t ret = memblock_alloc_base_nid(size, align, MEMBLOCK_ALLOC_ACCESSIBLE, nid, flags);

	if (!ret && (flags & MEMBLOCK_MIRROR))
		ret = memblock_alloc_base_nid(size, align, MEMBLOCK_ALLOC_ACCESSIBLE, nid,
					      MEMBLOCK_NONE);
	return ret;
}

extern "C" phys_addr_t __init __memblock_alloc_base(phys_addr_t size, phys_addr_t align,
						    phys_addr_t max_addr)
{
	return memblock_alloc_base_nid(size, align, max_addr, NUMA_NO_NODE, MEMBLOCK_NONE);
}

extern "C" phys_addr_t __init memblock_alloc_base(phys_addr_t size, phys_addr_t align,
						  phys_addr_t max_addr)
{
	phys_addr_t alloc = __memblock_alloc_base(size, align, max_addr);

	if (!alloc)
		panic("ERROR: Failed to allocate %pa bytes below %pa.\n", &size, &max_addr);
	return alloc;
}

extern "C" phys_addr_t __init memblock_phys_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

extern "C" phys_addr_t __init memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align,
							  int nid)
{
	phys_addr_t res = memblock_phys_alloc_nid(size, align, nid);

	if (res)
		return res;
	return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

/* Finds, reserves and returns the kernel virtual address of boot memory. */
static void *__init memblock_alloc_internal(phys_addr_t size, phys_addr_t align,
					    phys_addr_t min_addr, phys_addr_t max_addr, int nid)
{
	enum memblock_flags flags = choose_memblock_flags();
	phys_addr_t alloc;

	nid = memblock_check_nid(nid);

	if (WARN_ON_ONCE(slab_is_available()))
		return kzalloc_node(size, GFP_NOWAIT, nid);

	align = repair_align(align);
	if (max_addr > memblock.current_limit)
		max_addr = memblock.current_limit;

	for (;;) {
		if (find_and_reserve(size, align, min_addr, max_addr, nid, flags, &alloc))
			return __va(alloc);
		if (nid != NUMA_NO_NODE &&
		    find_and_reserve(size, align, min_addr, max_addr, NUMA_NO_NODE, flags, &alloc))
			return __va(alloc);
		if (min_addr) {
			min_addr = 0;
			continue;
		}
		if (!(flags & MEMBLOCK_MIRROR))
			return nullptr;
		flags = MEMBLOCK_NONE;
		pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
	}
}

#define memblock_dbg_alloc(size, align, min_addr, max_addr, nid)                                  \
	memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pS\n",      \
		     __func__, static_cast<unsigned long long>(size),                              \
		     static_cast<unsigned long long>(align), nid,                                  \
		     static_cast<unsigned long long>(min_addr),                                    \
		     static_cast<unsigned long long>(max_addr), RET_IP)

extern "C" void *__init memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align,
						   phys_addr_t min_addr, phys_addr_t max_addr,
						   int nid)
{
	memblock_dbg_alloc(size, align, min_addr, max_addr, nid);
	return memblock_alloc_internal(size, align, min_addr, max_addr, nid);
}

extern "C" void *__init memblock_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align,
						       phys_addr_t min_addr, phys_addr_t max_addr,
						       int nid)
{
	memblock_dbg_alloc(size, align, min_addr, max_addr, nid);
	void *ptr = memblock_alloc_internal(size, align, min_addr, max_addr, nid);
	if (ptr)
		memset(ptr, 0, size);
	return ptr;
}

extern "C" void *__init memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align,
					       phys_addr_t min_addr, phys_addr_t max_addr, int nid)
{
	memblock_dbg_alloc(size, align, min_addr, max_addr, nid);
	void *ptr = memblock_alloc_internal(size, align, min_addr, max_addr, nid);
	if (!ptr)
		panic("%s: Failed to allocate %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx\n",
		      __func__, static_cast<unsigned long long>(size),
		      static_cast<unsigned long long>(align), nid,
		      static_cast<unsigned long long>(min_addr),
		      static_cast<unsigned long long>(max_addr));
	memset(ptr, 0, size);
	return ptr;
}

extern "C" void __init __memblock_free_early(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg("%s: [%#016llx-%#016llx] %pS\n", __func__,
		     static_cast<unsigned long long>(base),
		     static_cast<unsigned long long>(base + size - 1), RET_IP);
	memblock_remove_range(&memblock.reserved, base, size);
}

/*
 * Whole pages of [base, base + size), one at a time: for memory still
 * reserved when the free pages were handed over.
 */
extern "C" void __memblock_free_late(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg("%s: [%#016llx-%#016llx] %pS\n", __func__,
		     static_cast<unsigned long long>(base),
		     static_cast<unsigned long long>(base + size - 1), RET_IP);
	unsigned long end = PFN_DOWN(base + size);
	for (unsigned long cursor = PFN_UP(base); cursor < end; cursor++) {
		memblock_free_pages(pfn_to_page(cursor), cursor, 0);
		totalram_pages_add(1);
	}
}

/* ------------------------------------------------------------- hand-off */

extern "C" void reset_node_managed_pages(pg_data_t *pgdat)
{
	for (struct zone &z : pgdat->node_zones)
		atomic_long_set(&z.managed_pages, 0);
}

/* The zones' estimates give way to what is really freed; only once. */
extern "C" void __init reset_all_zones_managed_pages(void)
{
	static bool reset_managed_pages_done;
	struct pglist_data *pgdat;

	if (reset_managed_pages_done)
		return;
	for_each_online_pgdat(pgdat)
		reset_node_managed_pages(pgdat);
	reset_managed_pages_done = true;
}

/*
 * The largest naturally aligned block at pfn that ends by end_pfn, at
 * most one pageblock.
 */
unsigned int memblock_free_block_order(unsigned long pfn, unsigned long end_pfn)
{
	unsigned int order = pfn ? min(static_cast<unsigned int>(MAX_ORDER - 1),
				       static_cast<unsigned int>(__builtin_ctzl(pfn)))
				 : MAX_ORDER - 1;

	while (pfn + (1UL << order) > end_pfn)
		order--;
	return order;
}

static unsigned long __init free_memory_core(phys_addr_t start, phys_addr_t end)
{
	unsigned long start_pfn = PFN_UP(start);
	unsigned long end_pfn = min(PFN_DOWN(end), max_low_pfn);

	if (start_pfn >= end_pfn)
		return 0;
	for (unsigned long pfn = start_pfn; pfn < end_pfn;) {
		unsigned int order = memblock_free_block_order(pfn, end_pfn);

		memblock_free_pages(pfn_to_page(pfn), pfn, order);
		pfn += 1UL << order;
	}
	return end_pfn - start_pfn;
}

extern "C" unsigned long __init memblock_free_all(void)
{
	phys_addr_t start, end;
	unsigned long count = 0;
	u64 i;

	reset_all_zones_managed_pages();

	// Hot-pluggable memory is the allocator's like any other from here on.
	memblock_clear_hotplug(0, PHYS_ADDR_MAX);

	for_each_reserved_mem_region(i, &start, &end)
		reserve_bootmem_region(start, end);

	// Memory marked no-map is left out: the linear map does not cover it.
	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr)
		count += free_memory_core(start, end);

	totalram_pages_add(static_cast<long>(count));
	memblock_handed_over = true;
	return count;
}

/* -------------------------------------------------------------- limits */

/* The address below which memory holds limit bytes; all ones if it holds less. */
static phys_addr_t __init find_max_addr(phys_addr_t limit)
{
	struct memblock_region *r;

	for_each_memblock(memory, r) {
		if (limit <= r->size)
			return r->base + limit;
		limit -= r->size;
	}
	return PHYS_ADDR_MAX;
}

extern "C" phys_addr_t __init memblock_mem_size(unsigned long limit_pfn)
{
	unsigned long pages = 0;
	struct memblock_region *r;

	for_each_memblock(memory, r) {
		unsigned long start_pfn = min(PFN_UP(r->base), limit_pfn);
		unsigned long end_pfn = min(PFN_DOWN(r->base + r->size), limit_pfn);

		// A region within one page holds no whole page.
		if (end_pfn > start_pfn)
			pages += end_pfn - start_pfn;
	}
	return PFN_PHYS(pages);
}

extern "C" void __init memblock_enforce_memory_limit(phys_addr_t limit)
{
	if (!limit)
		return;
	phys_addr_t max_addr = find_max_addr(limit);
	if (max_addr == PHYS_ADDR_MAX)
		return;
	memblock_remove_range(&memblock.memory, max_addr, PHYS_ADDR_MAX);
	memblock_remove_range(&memblock.reserved, max_addr, PHYS_ADDR_MAX);
}

extern "C" void __init memblock_cap_memory_range(phys_addr_t base, phys_addr_t size)
{
	struct memblock_type *mem = &memblock.memory;
	int start_rgn, end_rgn;

	// The reserved cut below adds base and size itself.
	if (!memblock_cap_size(base, &size))
		return;
	if (memblock_isolate_range(mem, base, size, &start_rgn, &end_rgn))
		return;

	// No-map regions stay: they describe memory the firmware still owns.
	for (int i = static_cast<int>(mem->cnt) - 1; i >= end_rgn; i--)
		if (!(mem->regions[i].flags & MEMBLOCK_NOMAP))
			memblock_remove_region(mem, i);
	for (int i = start_rgn - 1; i >= 0; i--)
		if (!(mem->regions[i].flags & MEMBLOCK_NOMAP))
			memblock_remove_region(mem, i);

	memblock_remove_range(&memblock.reserved, 0, base);
	memblock_remove_range(&memblock.reserved, base + size, PHYS_ADDR_MAX);
}

extern "C" void __init memblock_mem_limit_remove_map(phys_addr_t limit)
{
	if (!limit)
		return;
	phys_addr_t max_addr = find_max_addr(limit);
	if (max_addr == PHYS_ADDR_MAX)
		return;
	memblock_cap_memory_range(0, max_addr);
}

/* ----------------------------------------------------------- reporting */

static void memblock_dump(struct memblock_type *type)
{
	pr_info(" %s.cnt  = 0x%lx\n", type->name, type->cnt);

	for (unsigned long idx = 0; idx < type->cnt; idx++) {
		const struct memblock_region *rgn = &type->regions[idx];
		phys_addr_t base = rgn->base;
		phys_addr_t size = rgn->size;
		phys_addr_t end = base + size - 1;
		char nid_buf[32] = "";

		if (rgn->nid != MAX_NUMNODES)
			snprintf(nid_buf, sizeof(nid_buf), " on node %d", rgn->nid);
		pr_info(" %s[%#x]\t[%pa-%pa], %pa bytes%s flags: %#x\n", type->name,
			static_cast<unsigned int>(idx), &base, &end, &size, nid_buf,
			static_cast<unsigned int>(rgn->flags));
	}
}

extern "C" void __memblock_dump_all(void)
{
	pr_info("MEMBLOCK configuration:\n");
	pr_info(" memory size = %pa reserved size = %pa\n", &memblock.memory.total_size,
		&memblock.reserved.total_size);
	memblock_dump(&memblock.memory);
	memblock_dump(&memblock.reserved);
}

static int __init early_memblock(char *p)
{
	if (p && strstr(p, "debug"))
		memblock_debug = 1;
	return 0;
}
early_param("memblock", early_memblock);
