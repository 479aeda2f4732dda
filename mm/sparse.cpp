/*
 * The sparse section table: which 1 GB sections of the physical address
 * space hold memory, where each one's part of the memory map is, which of
 * its 2 MB subsections are populated, and its pageblock flags. Boot builds
 * the memory map of every present section (sparse_init); memory hot-plug
 * adds and removes ranges inside one section.
 */
#include "internal.h"

#include <tovek/atomic.h>
#include <tovek/bitmap.h>
#include <tovek/bug.h>
#include <tovek/err.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/memblock.h>
#include <tovek/page-flags.h>
#include <tovek/panic.h>
#include <tovek/pfn.h>
#include <tovek/printk.h>
#include <tovek/rcupdate.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <asm/memory.h>
#include <uapi/tovek/errno.h>

extern "C" {
struct mem_section **mem_section;
unsigned long __highest_present_section_nr;

/* PENDING(hwpoison): hardware memory errors. Nothing marks a page poisoned until they exist. */
atomic_long_t num_poisoned_pages;
}

/* The boot bump buffer of memory-map pages, one node at a time. */
static char *sparsemap_buf;
static char *sparsemap_buf_end;

/*
 * PENDING(mm-debug): the memory-initialisation log level ("mminit_loglevel"). At its
 * default of 0 the range-clipping lines stay quiet.
 */
static constexpr int mminit_loglevel = 0;

static constexpr unsigned long root_block_size = sizeof(struct mem_section) * SECTIONS_PER_ROOT;

/* A root block of 2,048 zeroed descriptors. */
extern "C" struct mem_section *sparse_index_alloc(int nid)
{
	if (page_allocator_has_memory())
		return static_cast<struct mem_section *>(kzalloc_node(root_block_size, GFP_KERNEL, nid));
	return static_cast<struct mem_section *>(
		memblock_alloc_try_nid(root_block_size, 64, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid));
}

extern "C" int sparse_index_init(unsigned long section_nr, int nid)
{
	unsigned long root = SECTION_NR_TO_ROOT(section_nr);

	if (mem_section[root])
		return 0;
	struct mem_section *section = sparse_index_alloc(nid);
	if (!section)
		return -ENOMEM;
	mem_section[root] = section;
	return 0;
}

static int sparse_early_nid(const struct mem_section *ms)
{
	return static_cast<int>(ms->section_mem_map >> SECTION_NID_SHIFT);
}

static void section_mark_present(struct mem_section *ms, unsigned long section_nr)
{
	if (section_nr > __highest_present_section_nr)
		__highest_present_section_nr = section_nr;
	ms->section_mem_map |= SECTION_MARKED_PRESENT;
}

extern "C" void mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn)
{
	constexpr unsigned long max_sparsemem_pfn = 1UL << (MAX_PHYSMEM_BITS - PAGE_SHIFT);

	if (*start_pfn > max_sparsemem_pfn) {
		if (mminit_loglevel > 0)
			pr_warn("mminit::pfnvalidation Start of range %lu -> %lu exceeds SPARSEMEM max %lu\n",
				*start_pfn, *end_pfn, max_sparsemem_pfn);
		WARN_ON_ONCE(1);
		*start_pfn = max_sparsemem_pfn;
		*end_pfn = max_sparsemem_pfn;
	} else if (*end_pfn > max_sparsemem_pfn) {
		if (mminit_loglevel > 0)
			pr_warn("mminit::pfnvalidation End of range %lu -> %lu exceeds SPARSEMEM max %lu\n",
				*start_pfn, *end_pfn, max_sparsemem_pfn);
		WARN_ON_ONCE(1);
		*end_pfn = max_sparsemem_pfn;
	}
}

extern "C" void __init memory_present(int nid, unsigned long start, unsigned long end)
{
	if (!mem_section)
		mem_section = static_cast<struct mem_section **>(memblock_alloc_try_nid(
			sizeof(*mem_section) * NR_SECTION_ROOTS, 64, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));

	start &= PAGE_SECTION_MASK;
	mminit_validate_memmodel_limits(&start, &end);
	for (unsigned long pfn = start; pfn < end; pfn += PAGES_PER_SECTION) {
		unsigned long section_nr = pfn_to_section_nr(pfn);

		// At boot a missing root block stops the system inside memblock.
		if (sparse_index_init(section_nr, nid))
			continue;
		struct mem_section *ms = __nr_to_section(section_nr);
		if (!ms->section_mem_map) {
			ms->section_mem_map = (static_cast<unsigned long>(nid) << SECTION_NID_SHIFT) | SECTION_IS_ONLINE;
			section_mark_present(ms, section_nr);
		}
	}
}

extern "C" size_t mem_section_usage_size(void)
{
	return sizeof(struct mem_section_usage);
}

/* The memory map less the section's first frame, so that adding any frame of it gives its page. */
static unsigned long sparse_encode_mem_map(struct page *mem_map, unsigned long pnum)
{
	unsigned long coded = reinterpret_cast<unsigned long>(mem_map) - section_nr_to_pfn(pnum) * sizeof(struct page);
	BUG_ON(coded & ~SECTION_MAP_MASK);
	return coded;
}

extern "C" struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum)
{
	coded_mem_map &= SECTION_MAP_MASK;
	return reinterpret_cast<struct page *>(coded_mem_map + section_nr_to_pfn(pnum) * sizeof(struct page));
}

static void sparse_init_one_section(struct mem_section *ms, unsigned long pnum, struct page *mem_map,
				    struct mem_section_usage *usage, unsigned long flags)
{
	ms->section_mem_map &= ~SECTION_MAP_MASK;
	ms->section_mem_map |= sparse_encode_mem_map(mem_map, pnum) | SECTION_HAS_MEM_MAP | flags;
	ms->usage = usage;
}

/* ------------------------------------------------------ subsection maps */

extern "C" void subsection_mask_set(unsigned long *map, unsigned long pfn, unsigned long nr_pages)
{
	// An empty range has no last frame; it populates nothing.
	if (!nr_pages)
		return;
	// The map describes one section: a range that leaves it would wrap
	// around and run past the map's end.
	if (WARN_ON_ONCE(pfn_to_section_nr(pfn) != pfn_to_section_nr(pfn + nr_pages - 1)))
		return;
	int idx = subsection_map_index(pfn);
	int end = subsection_map_index(pfn + nr_pages - 1);
	bitmap_set(map, static_cast<unsigned int>(idx), static_cast<unsigned int>(end - idx + 1));
}

extern "C" void subsection_map_init(unsigned long pfn, unsigned long nr_pages)
{
	if (!nr_pages)
		return;
	unsigned long end_sec = pfn_to_section_nr(pfn + nr_pages - 1);

	for (unsigned long nr = pfn_to_section_nr(pfn); nr <= end_sec; nr++) {
		unsigned long pfns = min(nr_pages, PAGES_PER_SECTION - (pfn & ~PAGE_SECTION_MASK));
		struct mem_section *ms = __nr_to_section(nr);

		// A section that lost its memory map at boot has no record to mark.
		if (ms && ms->usage) {
			subsection_mask_set(ms->usage->subsection_map, pfn, pfns);
			pr_debug("%s: sec: %lu pfns: %lu set(%d, %d)\n", "subsection_map_init", nr, pfns,
				 subsection_map_index(pfn), subsection_map_index(pfn + pfns - 1));
		}
		pfn += pfns;
		nr_pages -= pfns;
	}
}

/* -------------------------------------------------------- boot set-up */

/* The 1 MB memory map of a section, rounded up to a level-2 block. */
static constexpr unsigned long section_map_size = ALIGN(sizeof(struct page) * PAGES_PER_SECTION, PMD_SIZE);

static void __init sparse_buffer_init(unsigned long size, int nid)
{
	WARN_ON(sparsemap_buf);
	sparsemap_buf = static_cast<char *>(
		memblock_alloc_try_nid_raw(size, section_map_size, linear_map_phys_base(), MEMBLOCK_ALLOC_ACCESSIBLE, nid));
	sparsemap_buf_end = sparsemap_buf ? sparsemap_buf + size : nullptr;
}

static void __init sparse_buffer_fini(void)
{
	if (sparsemap_buf && sparsemap_buf_end > sparsemap_buf)
		__memblock_free_early(__pa(sparsemap_buf), static_cast<phys_addr_t>(sparsemap_buf_end - sparsemap_buf));
	sparsemap_buf = nullptr;
	sparsemap_buf_end = nullptr;
}

extern "C" void *sparse_buffer_alloc(unsigned long size)
{
	if (!sparsemap_buf)
		return nullptr;
	char *ptr = reinterpret_cast<char *>(ALIGN(reinterpret_cast<unsigned long>(sparsemap_buf), size));
	if (ptr + size > sparsemap_buf_end)
		return nullptr;
	sparsemap_buf = ptr + size;
	return ptr;
}

/* Usage records in the section of the node's pglist_data if possible, so both go away together. */
static struct mem_section_usage *__init sparse_early_usemaps_alloc_pgdat_section(pg_data_t *pgdat, unsigned long size)
{
	phys_addr_t goal = __pa(pgdat) & (PAGE_SECTION_MASK << PAGE_SHIFT);
	phys_addr_t limit = goal + (1UL << SECTION_SIZE_BITS);
	int nid = early_pfn_to_nid(PFN_DOWN(goal));
	void *p = memblock_alloc_try_nid_nopanic(size, 64, goal, limit, nid);

	if (!p)
		p = memblock_alloc_try_nid_nopanic(size, 64, goal, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
	return static_cast<struct mem_section_usage *>(p);
}

/* Says once per pair when the usage records and the pglist_data pin each other's section. */
static void __init check_usemap_section_nr(int nid, struct mem_section_usage *usage)
{
	static unsigned long old_usemap_snr = NR_MEM_SECTIONS;
	static unsigned long old_pgdat_snr = NR_MEM_SECTIONS;
	unsigned long usemap_snr = pfn_to_section_nr(PFN_DOWN(__pa(usage)));
	unsigned long pgdat_snr = pfn_to_section_nr(PFN_DOWN(__pa(NODE_DATA(nid))));

	if (usemap_snr == pgdat_snr)
		return;
	if (old_usemap_snr == usemap_snr && old_pgdat_snr == pgdat_snr)
		return;
	old_usemap_snr = usemap_snr;
	old_pgdat_snr = pgdat_snr;

	// Ask memblock: a section whose memory map exists no longer records its node.
	if (early_pfn_to_nid(PFN_DOWN(__pa(usage))) != nid) {
		pr_info("node %d must be removed before remove section %ld\n", nid, static_cast<long>(usemap_snr));
		return;
	}
	pr_info("Section %ld and %ld (node %d) have a circular dependency on usemap and pgdat allocations\n",
		static_cast<long>(usemap_snr), static_cast<long>(pgdat_snr), nid);
}

extern "C" bool sparse_forget_memory(phys_addr_t base, phys_addr_t size)
{
	const struct memblock_region *r;
	phys_addr_t end = base + size;

	for_each_memblock(memory, r) {
		phys_addr_t start = max(r->base, base), stop = min(r->base + r->size, end);
		if (start < stop && memblock_overlaps_region(&memblock.reserved, start, stop - start))
			return false;
	}
	memblock_remove(base, size);
	return true;
}

/*
 * A section whose memory map could not be built is no longer present,
 * and its memory is forgotten, so that no zone spans frames without
 * descriptors. Memory already in use there (the kernel, the tree, boot
 * allocations) cannot be forgotten: without descriptors for it the
 * machine cannot run.
 */
static void __init sparse_drop_section(int nid, unsigned long pnum)
{
	phys_addr_t base = PFN_PHYS(section_nr_to_pfn(pnum));
	phys_addr_t size = PFN_PHYS(PAGES_PER_SECTION);

	if (!sparse_forget_memory(base, size))
		panic("%s: node[%d] section %lu [mem %#018llx-%#018llx] holds memory in use but has no memory map: too little memory to run\n",
		      "sparse_init_nid", nid, pnum, static_cast<unsigned long long>(base),
		      static_cast<unsigned long long>(base + size - 1));
	__nr_to_section(pnum)->section_mem_map = 0;
}

/* Memory maps and usage records of the present sections [pnum_begin, pnum_end) of node nid. */
static void __init sparse_init_nid(int nid, unsigned long pnum_begin, unsigned long pnum_end, unsigned long map_count)
{
	unsigned long pnum;
	struct mem_section_usage *usage =
		sparse_early_usemaps_alloc_pgdat_section(NODE_DATA(nid), mem_section_usage_size() * map_count);

	if (!usage) {
		pr_err("%s: node[%d] usemap allocation failed", "sparse_init_nid", nid);
		goto failed;
	}
	sparse_buffer_init(map_count * section_map_size, nid);
	for_each_present_section_nr(pnum_begin, pnum) {
		if (pnum >= pnum_end)
			break;
		struct page *map = __populate_section_memmap(section_nr_to_pfn(pnum), PAGES_PER_SECTION, nid, nullptr);
		if (!map) {
			pr_err("%s: node[%d] memory map backing failed. Some memory will not be available.",
			       "sparse_init_nid", nid);
			pnum_begin = pnum;
			sparse_buffer_fini();
			goto failed;
		}
		check_usemap_section_nr(nid, usage);
		sparse_init_one_section(__nr_to_section(pnum), pnum, map, usage, SECTION_IS_EARLY);
		usage = reinterpret_cast<struct mem_section_usage *>(reinterpret_cast<char *>(usage) +
								     mem_section_usage_size());
	}
	sparse_buffer_fini();
	return;
failed:
	for_each_present_section_nr(pnum_begin, pnum) {
		if (pnum >= pnum_end)
			break;
		sparse_drop_section(nid, pnum);
	}
}

extern "C" void __init sparse_init(void)
{
	unsigned long pnum_begin = next_present_section_nr(static_cast<unsigned long>(-1));
	unsigned long pnum_end, map_count = 1;

	if (pnum_begin == static_cast<unsigned long>(-1))
		return;
	int nid_begin = sparse_early_nid(__nr_to_section(pnum_begin));

	set_pageblock_order();
	for_each_present_section_nr(pnum_begin + 1, pnum_end) {
		int nid = sparse_early_nid(__nr_to_section(pnum_end));

		if (nid == nid_begin) {
			map_count++;
			continue;
		}
		sparse_init_nid(nid_begin, pnum_begin, pnum_end, map_count);
		nid_begin = nid;
		pnum_begin = pnum_end;
		map_count = 1;
	}
	sparse_init_nid(nid_begin, pnum_begin, pnum_end, map_count);
}

/* ------------------------------------------------------------ hot-plug */

/* Whether a usage record came from boot memory: those stay for good. */
static bool usage_is_boot_memory(const struct mem_section_usage *usage)
{
	return PageReserved(pfn_to_page(PFN_DOWN(__pa(usage))));
}

/* Clears the range's subsection bits; -EINVAL (with a warning) when they were not all set. */
static int clear_subsection_map(unsigned long pfn, unsigned long nr_pages)
{
	DECLARE_BITMAP(map, SUBSECTIONS_PER_SECTION) = {};
	DECLARE_BITMAP(tmp, SUBSECTIONS_PER_SECTION) = {};
	struct mem_section *ms = __pfn_to_section(pfn);
	unsigned long *subsection_map = ms && ms->usage ? ms->usage->subsection_map : nullptr;

	subsection_mask_set(map, pfn, nr_pages);
	if (subsection_map)
		bitmap_and(tmp, map, subsection_map, SUBSECTIONS_PER_SECTION);
	// An empty map (no frame of this section) has nothing active to undo.
	if (WARN(!subsection_map || bitmap_empty(map, SUBSECTIONS_PER_SECTION) ||
			 !bitmap_equal(tmp, map, SUBSECTIONS_PER_SECTION),
		 "section already deactivated (%#lx + %ld)\n", pfn, static_cast<long>(nr_pages)))
		return -EINVAL;
	bitmap_xor(subsection_map, map, subsection_map, SUBSECTIONS_PER_SECTION);
	return 0;
}

extern "C" void section_deactivate(unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	bool section_is_early = early_section(ms);
	struct page *memmap = nullptr;

	if (clear_subsection_map(pfn, nr_pages))
		return;

	bool empty = bitmap_empty(ms->usage->subsection_map, SUBSECTIONS_PER_SECTION);
	if (empty) {
		unsigned long section_nr = pfn_to_section_nr(pfn);

		// Lock-free readers must see the section invalid before it empties.
		WRITE_ONCE(ms->section_mem_map, ms->section_mem_map & ~SECTION_HAS_MEM_MAP);
		if (!usage_is_boot_memory(ms->usage)) {
			// A lock-free reader may still hold the record.
			struct mem_section_usage *usage = ms->usage;
			WRITE_ONCE(ms->usage, nullptr);
			kfree_rcu(usage, rcu);
		}
		memmap = sparse_decode_mem_map(ms->section_mem_map, section_nr);
	}

	if (!section_is_early) {
		vmemmap_free(reinterpret_cast<unsigned long>(pfn_to_page(pfn)),
			     reinterpret_cast<unsigned long>(pfn_to_page(pfn + nr_pages)), altmap);
	} else if (memmap) {
		vmemmap_free(reinterpret_cast<unsigned long>(memmap),
			     reinterpret_cast<unsigned long>(memmap + PAGES_PER_SECTION), nullptr);
	}

	if (empty)
		ms->section_mem_map = 0;
}

/* Sets the range's subsection bits: -EINVAL for none, -EEXIST if any is already set. */
static int fill_subsection_map(unsigned long pfn, unsigned long nr_pages)
{
	DECLARE_BITMAP(map, SUBSECTIONS_PER_SECTION) = {};
	unsigned long *subsection_map = __pfn_to_section(pfn)->usage->subsection_map;

	subsection_mask_set(map, pfn, nr_pages);
	if (bitmap_empty(map, SUBSECTIONS_PER_SECTION))
		return -EINVAL;
	if (bitmap_intersects(map, subsection_map, SUBSECTIONS_PER_SECTION))
		return -EEXIST;
	bitmap_or(subsection_map, map, subsection_map, SUBSECTIONS_PER_SECTION);
	return 0;
}

static struct page *section_activate(int nid, unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	struct mem_section_usage *usage = nullptr;

	if (!ms->usage) {
		usage = static_cast<struct mem_section_usage *>(kzalloc(mem_section_usage_size(), GFP_KERNEL));
		if (!usage)
			return static_cast<struct page *>(ERR_PTR(-ENOMEM));
		ms->usage = usage;
	}

	int rc = fill_subsection_map(pfn, nr_pages);
	if (rc) {
		if (usage)
			ms->usage = nullptr;
		kfree(usage);
		return static_cast<struct page *>(ERR_PTR(rc));
	}

	// The boot memory map already covers every frame of an early section.
	if (nr_pages < PAGES_PER_SECTION && early_section(ms))
		return pfn_to_page(pfn);

	struct page *memmap = __populate_section_memmap(pfn, nr_pages, nid, altmap);
	if (!memmap) {
		section_deactivate(pfn, nr_pages, altmap);
		return static_cast<struct page *>(ERR_PTR(-ENOMEM));
	}
	return memmap;
}

extern "C" int sparse_add_section(int nid, unsigned long start_pfn, unsigned long nr_pages,
				  struct vmem_altmap *altmap)
{
	unsigned long section_nr = pfn_to_section_nr(start_pfn);
	int ret = sparse_index_init(section_nr, nid);

	if (ret < 0)
		return ret;
	struct page *memmap = section_activate(nid, start_pfn, nr_pages, altmap);
	if (IS_ERR(memmap))
		return static_cast<int>(PTR_ERR(memmap));

	// PENDING(mm-debug): page poisoning (off): the new descriptors would be poisoned here.
	struct mem_section *ms = __nr_to_section(section_nr);
	section_mark_present(ms, section_nr);
	if (section_nr_to_pfn(section_nr) != start_pfn)
		memmap = pfn_to_page(section_nr_to_pfn(section_nr));
	sparse_init_one_section(ms, section_nr, memmap, ms->usage, 0);
	return 0;
}

static void clear_hwpoisoned_pages(unsigned long pfn, unsigned long nr_pages)
{
	// No page can carry the mark while the count is zero.
	if (!atomic_long_read(&num_poisoned_pages))
		return;
	for (unsigned long i = 0; i < nr_pages; i++) {
		// A subsection that was never added may have no descriptors to read:
		// removing it only draws section_deactivate's warning.
		struct mem_section *ms = __pfn_to_section(pfn + i);
		if (!valid_section(ms) || !pfn_section_valid(ms, pfn + i))
			continue;
		struct page *page = pfn_to_page(pfn + i);
		if (PageHWPoison(page)) {
			atomic_long_sub(1, &num_poisoned_pages);
			ClearPageHWPoison(page);
		}
	}
}

extern "C" void sparse_remove_section(struct mem_section *ms, unsigned long pfn, unsigned long nr_pages,
				      unsigned long map_offset, struct vmem_altmap *altmap)
{
	if (map_offset < nr_pages)
		clear_hwpoisoned_pages(pfn + map_offset, nr_pages - map_offset);
	section_deactivate(pfn, nr_pages, altmap);
}

/* ----------------------------------------------------------- online bits */

extern "C" void online_mem_sections(unsigned long start_pfn, unsigned long end_pfn)
{
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		unsigned long section_nr = pfn_to_section_nr(pfn);

		if (WARN_ON(!valid_section_nr(section_nr)))
			continue;
		__nr_to_section(section_nr)->section_mem_map |= SECTION_IS_ONLINE;
	}
}

extern "C" void offline_mem_sections(unsigned long start_pfn, unsigned long end_pfn)
{
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		unsigned long section_nr = pfn_to_section_nr(pfn);

		if (WARN_ON(!valid_section_nr(section_nr)))
			continue;
		__nr_to_section(section_nr)->section_mem_map &= ~SECTION_IS_ONLINE;
	}
}
