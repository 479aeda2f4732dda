/*
 * The per-CPU allocator: chunks with one unit per possible CPU, a bitmap
 * of 4-byte granules per chunk with a summary per page and for the whole
 * chunk, chunks sorted into slots by their largest free run, pages
 * populated when an allocation needs them, and the background balance
 * that frees empty chunks, returns empty pages and keeps a few populated
 * pages for allocations that cannot sleep.
 */
#include "percpu_internal.h"
#include <asm/bitops.h>
#include <tovek/bitmap.h>
#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/find.h>
#include <tovek/kernel.h>
#include <tovek/mm.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/string.h>
#include <tovek/init.h>
#include <tovek/vmalloc.h>
#include <tovek/workqueue.h>
#include <asm/pgtable.h>

#undef pr_fmt
#define pr_fmt(fmt) "percpu: " fmt

extern "C" {
DEFINE_SPINLOCK(pcpu_lock);
DEFINE_MUTEX(pcpu_alloc_mutex);
struct list_head *pcpu_chunk_lists;
int pcpu_nr_slots;
int pcpu_sidelined_slot;
int pcpu_free_slot;
int pcpu_to_depopulate_slot;
int pcpu_nr_empty_pop_pages;
unsigned long pcpu_nr_populated;
bool pcpu_atomic_alloc_failed;
bool pcpu_async_enabled;
int pcpu_warn_limit = 10;
}

static constexpr int block_bits = static_cast<int>(PCPU_BITMAP_BLOCK_BITS);

static int fls_int(unsigned int v)
{
	return v ? 32 - __builtin_clz(v) : 0;
}

extern "C" int __pcpu_size_to_slot(int size)
{
	int slot = fls_int(static_cast<unsigned int>(size)) - 3;
	return slot > 1 ? slot : 1;
}

extern "C" int pcpu_size_to_slot(int size)
{
	if (size == pcpu_unit_size)
		return pcpu_free_slot;
	return __pcpu_size_to_slot(size);
}

extern "C" int pcpu_chunk_slot(const struct pcpu_chunk *chunk) __must_hold(pcpu_lock)
{
	const struct pcpu_block_md *md = &chunk->chunk_md;
	if (chunk->free_bytes < PCPU_MIN_ALLOC_SIZE || md->contig_hint == 0)
		return 0;
	return pcpu_size_to_slot(md->contig_hint * PCPU_MIN_ALLOC_SIZE);
}

static void pcpu_chunk_move(struct pcpu_chunk *chunk, int slot, bool front) __must_hold(pcpu_lock)
{
	if (chunk == pcpu_reserved_chunk)
		return;
	if (front)
		list_move(&chunk->list, &pcpu_chunk_lists[slot]);
	else
		list_move_tail(&chunk->list, &pcpu_chunk_lists[slot]);
}

extern "C" void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot) __must_hold(pcpu_lock)
{
	int nslot = pcpu_chunk_slot(chunk);
	if (chunk->isolated)
		return;
	if (oslot != nslot)
		pcpu_chunk_move(chunk, nslot, oslot < nslot);
}

static void pcpu_update_empty_pages(struct pcpu_chunk *chunk, int nr) __must_hold(pcpu_lock)
{
	chunk->nr_empty_pop_pages += nr;
	if (chunk != pcpu_reserved_chunk && !chunk->isolated)
		pcpu_nr_empty_pop_pages += nr;
}

static void pcpu_isolate_chunk(struct pcpu_chunk *chunk) __must_hold(pcpu_lock)
{
	if (!chunk->isolated) {
		chunk->isolated = true;
		pcpu_nr_empty_pop_pages -= chunk->nr_empty_pop_pages;
	}
	list_move(&chunk->list, &pcpu_chunk_lists[pcpu_to_depopulate_slot]);
}

static void pcpu_reintegrate_chunk(struct pcpu_chunk *chunk) __must_hold(pcpu_lock)
{
	if (chunk->isolated) {
		chunk->isolated = false;
		pcpu_nr_empty_pop_pages += chunk->nr_empty_pop_pages;
		pcpu_chunk_relocate(chunk, -1);
	}
}

static void init_md_block(struct pcpu_block_md *block, int nr_bits)
{
	block->scan_hint = 0;
	block->scan_hint_start = 0;
	block->contig_hint = nr_bits;
	block->contig_hint_start = 0;
	block->left_free = nr_bits;
	block->right_free = nr_bits;
	block->first_free = 0;
	block->nr_bits = nr_bits;
}

extern "C" void pcpu_init_md_blocks(struct pcpu_chunk *chunk) __must_hold(pcpu_lock)
{
	init_md_block(&chunk->chunk_md, pcpu_chunk_map_bits(chunk));
	for (int i = 0; i < chunk->nr_pages; i++)
		init_md_block(&chunk->md_blocks[i], block_bits);
}

/*
 * Records the free run [start, end) in a summary: among runs of one
 * length the better aligned one (more trailing zero bits) wins.
 */
static void pcpu_block_update(struct pcpu_block_md *block, int start, int end)
{
	int contig = end - start;
	if (start < block->first_free)
		block->first_free = start;
	if (start == 0)
		block->left_free = contig;
	if (end == block->nr_bits)
		block->right_free = contig;
	if (contig > block->contig_hint ||
	    (contig == block->contig_hint && block->contig_hint_start &&
	     (!start || __builtin_ctz(static_cast<unsigned int>(start)) >
				__builtin_ctz(static_cast<unsigned int>(block->contig_hint_start))))) {
		block->contig_hint_start = start;
		block->contig_hint = contig;
	}
}

static void reset_summary(struct pcpu_block_md *block)
{
	block->scan_hint = 0;
	block->scan_hint_start = 0;
	block->contig_hint = 0;
	block->contig_hint_start = 0;
	block->left_free = 0;
	block->right_free = 0;
	block->first_free = block->nr_bits;
}

/*
 * The page's summary from its bits. Always a full scan of the page's
 * 16,384 bits, so every page hint is exact.
 */
extern "C" void pcpu_block_refresh_hint(struct pcpu_chunk *chunk, int index) __must_hold(pcpu_lock)
{
	struct pcpu_block_md *block = &chunk->md_blocks[index];
	unsigned long base = static_cast<unsigned long>(index) * block_bits;
	unsigned long end = base + block_bits;
	reset_summary(block);
	for (unsigned long rs = find_next_zero_bit(chunk->alloc_map, end, base); rs < end;) {
		unsigned long re = find_next_bit(chunk->alloc_map, end, rs);
		pcpu_block_update(block, static_cast<int>(rs - base), static_cast<int>(re - base));
		rs = re < end ? find_next_zero_bit(chunk->alloc_map, end, re) : end;
	}
}

/*
 * The chunk's summary from the page summaries: runs are joined across page
 * boundaries through right_free and left_free, and a page's contig hint
 * stands for its inside.
 */
extern "C" void pcpu_chunk_refresh_hint(struct pcpu_chunk *chunk, bool full_scan) __must_hold(pcpu_lock)
{
	(void)full_scan;
	struct pcpu_block_md *md = &chunk->chunk_md;
	reset_summary(md);
	int run_start = -1;
	for (int i = 0; i < chunk->nr_pages; i++) {
		const struct pcpu_block_md *b = &chunk->md_blocks[i];
		int page_base = i * block_bits;
		if (b->contig_hint == block_bits) {
			if (run_start < 0)
				run_start = page_base;
			continue;
		}
		if (b->left_free) {
			if (run_start < 0)
				run_start = page_base;
			pcpu_block_update(md, run_start, page_base + b->left_free);
		} else if (run_start >= 0) {
			pcpu_block_update(md, run_start, page_base);
		}
		run_start = -1;
		if (b->contig_hint && b->contig_hint_start && b->contig_hint_start + b->contig_hint < block_bits)
			pcpu_block_update(md, page_base + b->contig_hint_start,
					  page_base + b->contig_hint_start + b->contig_hint);
		if (b->right_free)
			run_start = page_base + block_bits - b->right_free;
	}
	if (run_start >= 0)
		pcpu_block_update(md, run_start, pcpu_chunk_map_bits(chunk));
}

static int empty_pages_in(const struct pcpu_chunk *chunk, int s, int e) __must_hold(pcpu_lock)
{
	int n = 0;
	for (int i = s; i <= e; i++)
		if (chunk->md_blocks[i].contig_hint == block_bits)
			n++;
	return n;
}

/* Brings the summaries of pages [s, e] and of the chunk up to date after their bits changed. */
static void pcpu_update_hints(struct pcpu_chunk *chunk, int s, int e) __must_hold(pcpu_lock)
{
	int before = empty_pages_in(chunk, s, e);
	for (int i = s; i <= e; i++)
		pcpu_block_refresh_hint(chunk, i);
	pcpu_update_empty_pages(chunk, empty_pages_in(chunk, s, e) - before);
	pcpu_chunk_refresh_hint(chunk, true);
}

static bool pcpu_range_populated(const struct pcpu_chunk *chunk, int bit_off, int bits,
				 int *next_off)
{
	unsigned int page_start = static_cast<unsigned int>(bit_off / block_bits);
	unsigned int page_end = static_cast<unsigned int>((bit_off + bits + block_bits - 1) / block_bits);
	unsigned long rs = find_next_zero_bit(chunk->populated, page_end, page_start);
	if (rs >= page_end)
		return true;
	unsigned long re = find_next_bit(chunk->populated, chunk->nr_pages, rs);
	*next_off = static_cast<int>(re) * block_bits;
	return false;
}

/*
 * The bit offset of a free, aligned run of bits granules, only in
 * populated pages when pop_only; -1 when the chunk cannot serve it.
 */
static int pcpu_find_block_fit(struct pcpu_chunk *chunk, int alloc_bits, size_t align, bool pop_only)
	__must_hold(pcpu_lock)
{
	const struct pcpu_block_md *md = &chunk->chunk_md;
	int a = static_cast<int>(align);
	int pad = ALIGN(md->contig_hint_start, a) - md->contig_hint_start;
	if (md->contig_hint == 0 || pad + alloc_bits > md->contig_hint)
		return -1;

	unsigned long map_bits = static_cast<unsigned long>(pcpu_chunk_map_bits(chunk));
	unsigned long rs = find_next_zero_bit(chunk->alloc_map, map_bits, md->first_free);
	while (rs < map_bits) {
		unsigned long re = find_next_bit(chunk->alloc_map, map_bits, rs);
		int cand = ALIGN(static_cast<int>(rs), a);
		while (cand + alloc_bits <= static_cast<int>(re)) {
			int next_off;
			if (!pop_only || pcpu_range_populated(chunk, cand, alloc_bits, &next_off))
				return cand;
			cand = ALIGN(next_off > cand ? next_off : cand + 1, a);
		}
		rs = find_next_zero_bit(chunk->alloc_map, map_bits, re);
	}
	return -1;
}

/* Takes bits granules at bit_off; returns the byte offset. */
static int pcpu_alloc_area(struct pcpu_chunk *chunk, int alloc_bits, int bit_off) __must_hold(pcpu_lock)
{
	int oslot = pcpu_chunk_slot(chunk);
	bitmap_set(chunk->alloc_map, bit_off, alloc_bits);
	__set_bit(bit_off, chunk->bound_map);
	bitmap_clear(chunk->bound_map, bit_off + 1, alloc_bits - 1);
	__set_bit(bit_off + alloc_bits, chunk->bound_map);
	chunk->free_bytes -= alloc_bits * PCPU_MIN_ALLOC_SIZE;
	pcpu_update_hints(chunk, bit_off / block_bits, (bit_off + alloc_bits - 1) / block_bits);
	pcpu_chunk_relocate(chunk, oslot);
	return bit_off * PCPU_MIN_ALLOC_SIZE;
}

/* Frees the allocation at byte offset off; returns its size. */
static int pcpu_free_area(struct pcpu_chunk *chunk, int off) __must_hold(pcpu_lock)
{
	int oslot = pcpu_chunk_slot(chunk);
	int bit_off = off / PCPU_MIN_ALLOC_SIZE;
	int end = static_cast<int>(find_next_bit(chunk->bound_map, pcpu_chunk_map_bits(chunk) + 1,
						 bit_off + 1));
	int bits = end - bit_off;
	bitmap_clear(chunk->alloc_map, bit_off, bits);
	int freed = bits * PCPU_MIN_ALLOC_SIZE;
	chunk->free_bytes += freed;
	pcpu_update_hints(chunk, bit_off / block_bits, (end - 1) / block_bits);
	pcpu_chunk_relocate(chunk, oslot);
	return freed;
}

extern "C" void pcpu_chunk_populated(struct pcpu_chunk *chunk, int page_start, int page_end)
	__must_hold(pcpu_lock)
{
	int nr = page_end - page_start;
	bitmap_set(chunk->populated, page_start, nr);
	chunk->nr_populated += nr;
	pcpu_nr_populated += nr;
	pcpu_update_empty_pages(chunk, nr);
}

extern "C" void pcpu_chunk_depopulated(struct pcpu_chunk *chunk, int page_start, int page_end)
	__must_hold(pcpu_lock)
{
	int nr = page_end - page_start;
	bitmap_clear(chunk->populated, page_start, nr);
	chunk->nr_populated -= nr;
	pcpu_nr_populated -= nr;
	pcpu_update_empty_pages(chunk, -nr);
}

static DECLARE_WORK(pcpu_balance_work, pcpu_balance_workfn);

static void pcpu_schedule_balance_work(void)
{
	// Before the initcall the workqueues may not run work yet.
	if (pcpu_async_enabled)
		schedule_work(&pcpu_balance_work);
}

static int __init percpu_enable_async(void)
{
	pcpu_async_enabled = true;
	return 0;
}
subsys_initcall(percpu_enable_async);

/* The chunk an allocation's unit-0 address belongs to. */
static struct pcpu_chunk *pcpu_chunk_addr_search(void *addr)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	struct pcpu_chunk *const first_chunks[] = { pcpu_first_chunk, pcpu_reserved_chunk };
	for (struct pcpu_chunk *c : first_chunks) {
		if (!c)
			continue;
		unsigned long base = reinterpret_cast<unsigned long>(c->base_addr);
		if (a >= base + c->start_offset &&
		    a < base + (static_cast<unsigned long>(c->nr_pages) << PAGE_SHIFT) - c->end_offset)
			return c;
	}
	unsigned long here = a + pcpu_unit_offsets[smp_processor_id()];
	struct page *page = vmalloc_to_page(reinterpret_cast<void *>(here));
	return page ? reinterpret_cast<struct pcpu_chunk *>(page->index) : nullptr;
}

static void *pcpu_addr_to_ptr(void *addr)
{
	return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(addr) -
					reinterpret_cast<unsigned long>(pcpu_base_addr) +
					reinterpret_cast<unsigned long>(__per_cpu_start));
}

static void *pcpu_ptr_to_addr(void *ptr)
{
	return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(ptr) +
					reinterpret_cast<unsigned long>(pcpu_base_addr) -
					reinterpret_cast<unsigned long>(__per_cpu_start));
}

/* Populates every page of [off, off + size) not yet backed. */
static int pcpu_populate_range(struct pcpu_chunk *chunk, int off, size_t size, gfp_t pcpu_gfp)
	__must_hold(pcpu_alloc_mutex)
{
	unsigned int page_start = static_cast<unsigned int>(off) >> PAGE_SHIFT;
	unsigned int page_end = static_cast<unsigned int>(PAGE_ALIGN(off + size) >> PAGE_SHIFT);
	unsigned int rs = page_start, re;
	for_each_clear_bitrange_from(rs, re, chunk->populated, page_end) {
		WARN_ON(chunk->immutable);
		int ret = pcpu_populate_chunk(chunk, static_cast<int>(rs), static_cast<int>(re), pcpu_gfp);
		spin_lock_irq(&pcpu_lock);
		if (ret) {
			spin_unlock_irq(&pcpu_lock);
			return ret;
		}
		pcpu_chunk_populated(chunk, static_cast<int>(rs), static_cast<int>(re));
		spin_unlock_irq(&pcpu_lock);
	}
	return 0;
}

/*
 * Takes room for bits granules from the first chunk of the slots, smallest
 * fitting slot first, that has it; its byte offset in *chunkp, or -1.
 */
static int pcpu_alloc_from_slots(int size, int bits, size_t bit_align, bool pop_only, struct pcpu_chunk **chunkp)
	__must_hold(pcpu_lock)
{
	for (int slot = pcpu_size_to_slot(size); slot <= pcpu_free_slot; slot++) {
		struct pcpu_chunk *chunk, *next;
		list_for_each_entry_safe(chunk, next, &pcpu_chunk_lists[slot], list) {
			int off = pcpu_find_block_fit(chunk, bits, bit_align, pop_only);
			if (off < 0) {
				if (slot < PCPU_FIT_FAIL_LIMIT)
					pcpu_chunk_move(chunk, 0, true);
				continue;
			}
			off = pcpu_alloc_area(chunk, bits, off);
			// An allocation from a sidelined chunk brings it back.
			pcpu_reintegrate_chunk(chunk);
			*chunkp = chunk;
			return off;
		}
	}
	return -1;
}

extern "C" void *pcpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp)
	__no_lock_check("pcpu_alloc_mutex is taken only when the request may sleep, and dropped early on success")
{
	// PENDING(block): the task's allocation scope (no I/O, no file system,
	// no CMA), which only I/O and file-system paths set.
	// PENDING(memcg): memory-cgroup charging.
	gfp_t pcpu_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
	bool is_atomic = !(gfp & __GFP_DIRECT_RECLAIM);
	bool do_warn = !(gfp & __GFP_NOWARN);
	const char *err = nullptr;
	struct pcpu_chunk *chunk = nullptr;
	int off = -1;
	unsigned long flags;

	if (align < PCPU_MIN_ALLOC_SIZE)
		align = PCPU_MIN_ALLOC_SIZE;
	size = ALIGN(size, PCPU_MIN_ALLOC_SIZE);
	int bits = static_cast<int>(size / PCPU_MIN_ALLOC_SIZE);
	size_t bit_align = align / PCPU_MIN_ALLOC_SIZE;

	if (!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE || (align & (align - 1))) {
		WARN(do_warn, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
		return nullptr;
	}

	if (!is_atomic)
		pcpu_alloc_mutex_lock();
	spin_lock_irqsave(&pcpu_lock, flags);

	if (reserved && pcpu_reserved_chunk) {
		chunk = pcpu_reserved_chunk;
		off = pcpu_find_block_fit(chunk, bits, bit_align, is_atomic);
		if (off < 0) {
			err = "alloc from reserved chunk failed";
			goto fail_unlock;
		}
		off = pcpu_alloc_area(chunk, bits, off);
		goto area_found;
	}

restart:
	off = pcpu_alloc_from_slots(static_cast<int>(size), bits, bit_align, is_atomic, &chunk);
	if (off >= 0)
		goto area_found;
	spin_unlock_irqrestore(&pcpu_lock, flags);

	if (is_atomic) {
		err = "atomic alloc failed, no space left";
		goto fail;
	}
	if (list_empty(&pcpu_chunk_lists[pcpu_free_slot])) {
		chunk = pcpu_create_chunk(pcpu_gfp);
		if (!chunk) {
			err = "failed to allocate new chunk";
			goto fail;
		}
		spin_lock_irqsave(&pcpu_lock, flags);
		pcpu_chunk_relocate(chunk, -1);
	} else {
		spin_lock_irqsave(&pcpu_lock, flags);
	}
	goto restart;

area_found:
	spin_unlock_irqrestore(&pcpu_lock, flags);
	if (!is_atomic) {
		if (pcpu_populate_range(chunk, off, size, pcpu_gfp)) {
			spin_lock_irqsave(&pcpu_lock, flags);
			pcpu_free_area(chunk, off);
			err = "failed to populate";
			goto fail_unlock;
		}
		pcpu_alloc_mutex_unlock();
	}
	// A stale count only asks for the balance a little early or late.
	if (racy_read(pcpu_nr_empty_pop_pages) < PCPU_EMPTY_POP_PAGES_LOW)
		pcpu_schedule_balance_work();

	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpu_possible(cpu))
			memset(reinterpret_cast<void *>(reinterpret_cast<unsigned long>(chunk->base_addr) +
							pcpu_unit_offsets[cpu] + off),
			       0, size);
	// PENDING(trace): the percpu_alloc_percpu event.
	// PENDING(memcg): memory-cgroup accounting.
	return pcpu_addr_to_ptr(reinterpret_cast<void *>(
		reinterpret_cast<unsigned long>(chunk->base_addr) + off));

fail_unlock:
	spin_unlock_irqrestore(&pcpu_lock, flags);
fail:
	// PENDING(trace): tracing (percpu_alloc_percpu_fail).
	if (!is_atomic && do_warn && pcpu_warn_limit) {
		pr_warn("allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align,
			is_atomic, err);
		dump_stack();
		if (!--pcpu_warn_limit)
			pr_info("limit reached, disable warning\n");
	}
	if (is_atomic) {
		pcpu_atomic_alloc_failed = true;
		pcpu_schedule_balance_work();
	} else {
		pcpu_alloc_mutex_unlock();
	}
	return nullptr;
}

extern "C" void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
	return pcpu_alloc(size, align, false, gfp);
}

extern "C" void *__alloc_percpu(size_t size, size_t align)
{
	return pcpu_alloc(size, align, false, GFP_KERNEL);
}

extern "C" void *__alloc_reserved_percpu(size_t size, size_t align)
{
	return pcpu_alloc(size, align, true, GFP_KERNEL);
}

extern "C" void free_percpu(void *ptr)
{
	if (!ptr)
		return;
	void *addr = pcpu_ptr_to_addr(ptr);
	bool need_balance = false;
	unsigned long flags;

	spin_lock_irqsave(&pcpu_lock, flags);
	struct pcpu_chunk *chunk = pcpu_chunk_addr_search(addr);
	BUG_ON(!chunk);
	int off = static_cast<int>(reinterpret_cast<unsigned long>(addr) -
				   reinterpret_cast<unsigned long>(chunk->base_addr));
	pcpu_free_area(chunk, off);
	// PENDING(memcg): memory-cgroup uncharging.

	if (!chunk->isolated && chunk->free_bytes == pcpu_unit_size) {
		// Another wholly free chunk can go: one spare is enough.
		struct pcpu_chunk *pos;
		list_for_each_entry(pos, &pcpu_chunk_lists[pcpu_free_slot], list)
			if (pos != chunk) {
				need_balance = true;
				break;
			}
	} else if (chunk != pcpu_first_chunk && chunk != pcpu_reserved_chunk &&
		   ((chunk->isolated && chunk->nr_empty_pop_pages) ||
		    (pcpu_nr_empty_pop_pages > chunk->nr_empty_pop_pages + PCPU_EMPTY_POP_PAGES_HIGH &&
		     chunk->nr_empty_pop_pages >= chunk->nr_pages / 4))) {
		pcpu_isolate_chunk(chunk);
		need_balance = true;
	}
	// PENDING(trace): tracing (percpu_free_percpu).
	spin_unlock_irqrestore(&pcpu_lock, flags);
	if (need_balance)
		pcpu_schedule_balance_work();
}

/* Releases wholly free chunks but the first on the free list; with empty_only, only unpopulated ones. */
static void pcpu_balance_free(bool empty_only) __must_hold(pcpu_alloc_mutex) __must_hold(pcpu_lock)
{
	LIST_HEAD(to_free);
	struct list_head *free_head = &pcpu_chunk_lists[pcpu_free_slot];
	struct pcpu_chunk *chunk, *next;

	list_for_each_entry_safe(chunk, next, free_head, list) {
		WARN_ON(chunk->immutable);
		if (chunk == list_first_entry(free_head, struct pcpu_chunk, list))
			continue;
		if (!empty_only || chunk->nr_empty_pop_pages == 0)
			list_move(&chunk->list, &to_free);
	}
	if (list_empty(&to_free))
		return;

	spin_unlock_irq(&pcpu_lock);
	list_for_each_entry_safe(chunk, next, &to_free, list) {
		unsigned int rs, re;
		for_each_set_bitrange(rs, re, chunk->populated, static_cast<unsigned int>(chunk->nr_pages)) {
			pcpu_depopulate_chunk(chunk, static_cast<int>(rs), static_cast<int>(re));
			spin_lock_irq(&pcpu_lock);
			pcpu_chunk_depopulated(chunk, static_cast<int>(rs), static_cast<int>(re));
			spin_unlock_irq(&pcpu_lock);
		}
		// PENDING(trace): tracing (percpu_destroy_chunk).
		pcpu_destroy_chunk(chunk);
		cond_resched();
	}
	spin_lock_irq(&pcpu_lock);
}

/* Returns the wholly free populated pages of isolated chunks to the page allocator. */
static void pcpu_reclaim_populated(void) __must_hold(pcpu_alloc_mutex) __must_hold(pcpu_lock)
{
	struct list_head *head = &pcpu_chunk_lists[pcpu_to_depopulate_slot];
	while (!list_empty(head)) {
		struct pcpu_chunk *chunk = list_first_entry(head, struct pcpu_chunk, list);
		WARN_ON(chunk->immutable);
		bool reintegrate = false;
		int freed_start = chunk->nr_pages, freed_end = -1;
		int end = -1;
		for (int i = chunk->nr_pages - 1; i >= 0; i--) {
			if (!chunk->nr_empty_pop_pages)
				break;
			if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_HIGH) {
				reintegrate = true;
				break;
			}
			bool empty_pop = chunk->md_blocks[i].contig_hint == block_bits &&
					 test_bit(i, chunk->populated);
			if (empty_pop) {
				if (end == -1)
					end = i;
				if (i > 0)
					continue;
				i = -1;	// the run reaches page 0
			}
			if (end == -1)
				continue;
			int start = i + 1;
			spin_unlock_irq(&pcpu_lock);
			pcpu_depopulate_chunk(chunk, start, end + 1);
			cond_resched();
			spin_lock_irq(&pcpu_lock);
			pcpu_chunk_depopulated(chunk, start, end + 1);
			if (start < freed_start)
				freed_start = start;
			if (end + 1 > freed_end)
				freed_end = end + 1;
			end = -1;
		}
		if (freed_end > freed_start) {
			spin_unlock_irq(&pcpu_lock);
			pcpu_post_unmap_tlb_flush(chunk, freed_start, freed_end);
			cond_resched();
			spin_lock_irq(&pcpu_lock);
		}
		if (reintegrate || chunk->free_bytes == pcpu_unit_size)
			pcpu_reintegrate_chunk(chunk);
		else
			list_move_tail(&chunk->list, &pcpu_chunk_lists[pcpu_sidelined_slot]);
	}
}

/* Keeps a few empty populated pages for allocations that cannot sleep. */
static void pcpu_balance_populated(void) __must_hold(pcpu_alloc_mutex) __must_hold(pcpu_lock)
{
	const gfp_t gfp = GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN;
	int nr_to_pop;
retry_pop:
	if (pcpu_atomic_alloc_failed) {
		nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
		pcpu_atomic_alloc_failed = false;
	} else {
		nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH - pcpu_nr_empty_pop_pages;
		nr_to_pop = nr_to_pop < 0 ? 0 : nr_to_pop > PCPU_EMPTY_POP_PAGES_HIGH ? PCPU_EMPTY_POP_PAGES_HIGH : nr_to_pop;
	}
	for (int slot = pcpu_size_to_slot(PAGE_SIZE); slot <= pcpu_free_slot && nr_to_pop > 0; slot++) {
		struct pcpu_chunk *chunk = nullptr, *pos;
		list_for_each_entry(pos, &pcpu_chunk_lists[slot], list)
			if (pos->nr_populated < pos->nr_pages) {
				chunk = pos;
				break;
			}
		if (!chunk)
			continue;
		unsigned int rs, re;
		for_each_clear_bitrange(rs, re, chunk->populated, static_cast<unsigned int>(chunk->nr_pages)) {
			int nr = static_cast<int>(re - rs) < nr_to_pop ? static_cast<int>(re - rs) : nr_to_pop;
			spin_unlock_irq(&pcpu_lock);
			int ret = pcpu_populate_chunk(chunk, static_cast<int>(rs), static_cast<int>(rs) + nr, gfp);
			cond_resched();
			spin_lock_irq(&pcpu_lock);
			if (ret)
				return;
			nr_to_pop -= nr;
			pcpu_chunk_populated(chunk, static_cast<int>(rs), static_cast<int>(rs) + nr);
			if (!nr_to_pop)
				break;
		}
	}
	if (nr_to_pop > 0) {
		spin_unlock_irq(&pcpu_lock);
		struct pcpu_chunk *chunk = pcpu_create_chunk(gfp);
		cond_resched();
		spin_lock_irq(&pcpu_lock);
		if (chunk) {
			pcpu_chunk_relocate(chunk, -1);
			goto retry_pop;
		}
	}
}

extern "C" void pcpu_balance_workfn(struct work_struct *work)
{
	(void)work;
	// PENDING(block): the no-I/O scope (memalloc_noio_save) around the
	// balance's own allocations; without a block layer none does I/O.
	pcpu_alloc_mutex_lock();
	spin_lock_irq(&pcpu_lock);
	pcpu_balance_free(false);
	pcpu_reclaim_populated();
	pcpu_balance_populated();
	pcpu_balance_free(true);
	spin_unlock_irq(&pcpu_lock);
	pcpu_alloc_mutex_unlock();
}

extern "C" bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr)
{
	unsigned long static_size = __per_cpu_end - __per_cpu_start;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		unsigned long start = reinterpret_cast<unsigned long>(per_cpu_ptr(__per_cpu_start, cpu));
		if (addr >= start && addr < start + static_size) {
			if (can_addr)
				*can_addr = addr - start +
					    reinterpret_cast<unsigned long>(per_cpu_ptr(__per_cpu_start, 0));
			return true;
		}
	}
	return false;
}

extern "C" bool is_kernel_percpu_address(unsigned long addr)
{
	return __is_kernel_percpu_address(addr, nullptr);
}

extern "C" unsigned long pcpu_nr_pages(void)
{
	// A report's snapshot: a population running meanwhile may or may not count.
	return racy_read(pcpu_nr_populated) * static_cast<unsigned long>(pcpu_nr_units);
}
