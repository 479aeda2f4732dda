/*
 * Boot memory regions: the RAM the firmware describes and the ranges in
 * use, kept as two sorted lists until the page allocator takes over.
 * Addresses are physical unless a function says otherwise.
 */
#pragma once

#include <tovek/types.h>
#include <tovek/nodemask.h>

enum memblock_flags {
	MEMBLOCK_NONE = 0x0,
	MEMBLOCK_HOTPLUG = 0x1,
	MEMBLOCK_MIRROR = 0x2,
	MEMBLOCK_NOMAP = 0x4,
};

struct pglist_data;

struct memblock_region {
	phys_addr_t base;
	phys_addr_t size;
	enum memblock_flags flags;
	int nid;
};

struct memblock_type {
	unsigned long cnt;
	unsigned long max;
	phys_addr_t total_size;
	struct memblock_region *regions;
	const char *name;
};

struct memblock {
	bool bottom_up;
	phys_addr_t current_limit;
	struct memblock_type memory;
	struct memblock_type reserved;
};

#define PHYS_ADDR_MAX (~(phys_addr_t)0)

/* An end or max_addr meaning "anywhere" and "up to current_limit". */
#define MEMBLOCK_ALLOC_ANYWHERE (~(phys_addr_t)0)
#define MEMBLOCK_ALLOC_ACCESSIBLE 0

#define INIT_MEMBLOCK_REGIONS 128
#define INIT_MEMBLOCK_RESERVED_REGIONS 4225

extern "C" {
extern struct memblock memblock;
extern int memblock_debug;
/* Set by memblock_allow_resize: until then the region arrays cannot grow. */
extern int memblock_can_resize;
/* Set by memblock_mark_mirror: allocations then prefer mirrored memory. */
extern bool system_has_some_mirror;
/* Movable-node mode: hot-pluggable memory is kept free for the movable zone. */
extern bool movable_node_enabled;

int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size);
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
int memblock_clear_nomap(phys_addr_t base, phys_addr_t size);
int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid);
void memblock_trim_memory(phys_addr_t align);
void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_get_current_limit(void);
void memblock_allow_resize(void);

phys_addr_t memblock_phys_mem_size(void);
phys_addr_t memblock_reserved_size(void);
phys_addr_t memblock_start_of_DRAM(void);
phys_addr_t memblock_end_of_DRAM(void);
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_map_memory(phys_addr_t addr);
bool memblock_is_reserved(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);
bool memblock_overlaps_region(struct memblock_type *type, phys_addr_t base, phys_addr_t size);

void __next_mem_range(u64 *idx, int nid, enum memblock_flags flags, struct memblock_type *type_a,
		      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
		      int *out_nid);
void __next_mem_range_rev(u64 *idx, int nid, enum memblock_flags flags,
			  struct memblock_type *type_a, struct memblock_type *type_b,
			  phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid);
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
			  unsigned long *out_end_pfn, int *out_nid);
void __next_reserved_mem_region(u64 *idx, phys_addr_t *out_start, phys_addr_t *out_end);

phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					phys_addr_t end, int nid, enum memblock_flags flags);
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
				   phys_addr_t align);
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				     phys_addr_t end, int nid, enum memblock_flags flags);
phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				 phys_addr_t end, enum memblock_flags flags);
phys_addr_t memblock_alloc_base_nid(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr,
				    int nid, enum memblock_flags flags);
phys_addr_t memblock_phys_alloc_nid(phys_addr_t size, phys_addr_t align, int nid);
phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_phys_alloc(phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				 phys_addr_t max_addr, int nid);
void *memblock_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				     phys_addr_t max_addr, int nid);
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
			     phys_addr_t max_addr, int nid);
void __memblock_free_early(phys_addr_t base, phys_addr_t size);
/* Hands every free page to the page allocator (once, from mem_init); returns the pages freed. */
unsigned long memblock_free_all(void);
/* Set by memblock_free_all: from then on memblock allocations fail with a warning. */
extern bool memblock_handed_over;
/* Frees the whole pages of a range still reserved at the hand-off straight to the page allocator. */
void __memblock_free_late(phys_addr_t base, phys_addr_t size);
void reset_node_managed_pages(struct pglist_data *pgdat);
void reset_all_zones_managed_pages(void);

phys_addr_t memblock_mem_size(unsigned long limit_pfn);
void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size);
void memblock_mem_limit_remove_map(phys_addr_t limit);
void __memblock_dump_all(void);
}

/* Zeroed boot memory anywhere the kernel can reach; NULL when none is left. */
static inline void *memblock_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_try_nid_nopanic(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
					      NUMA_NO_NODE);
}

#define for_each_mem_range(i, type_a, type_b, nid, flags, p_start, p_end, p_nid)          \
	for (i = 0, __next_mem_range(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid); \
	     i != ~(u64)0;                                                            \
	     __next_mem_range(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid))

#define for_each_mem_range_rev(i, type_a, type_b, nid, flags, p_start, p_end, p_nid)        \
	for (i = ~(u64)0,                                                               \
	    __next_mem_range_rev(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid);        \
	     i != ~(u64)0;                                                              \
	     __next_mem_range_rev(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid))

#define for_each_free_mem_range(i, nid, flags, p_start, p_end, p_nid) \
	for_each_mem_range(i, &memblock.memory, &memblock.reserved, nid, flags, p_start, p_end, p_nid)

#define for_each_free_mem_range_reverse(i, nid, flags, p_start, p_end, p_nid)               \
	for_each_mem_range_rev(i, &memblock.memory, &memblock.reserved, nid, flags, p_start, \
			       p_end, p_nid)

/* Memory regions as page frames: whole pages only, of node nid (MAX_NUMNODES: any). */
#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)             \
	for (i = -1, __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid); \
	     i >= 0; __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))

/* Reserved regions; p_end is the last byte. */
#define for_each_reserved_mem_region(i, p_start, p_end)                       \
	for (i = 0, __next_reserved_mem_region(&i, p_start, p_end); i != ~(u64)0; \
	     __next_reserved_mem_region(&i, p_start, p_end))

#define for_each_memblock(memblock_type, region)                              \
	for (region = memblock.memblock_type.regions;                          \
	     region < (memblock.memblock_type.regions + memblock.memblock_type.cnt); region++)
