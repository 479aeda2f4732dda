/*
 * What the per-CPU allocator's files share: chunks, their bitmaps and
 * summaries, and the layout fixed at boot.
 */
#pragma once

#include <asm/memory.h>
#include <tovek/list.h>
#include <tovek/mutex.h>
#include <tovek/percpu.h>
#include <tovek/preempt.h>
#include <tovek/spinlock.h>

/* Bits of the allocation map per page: one per 4-byte granule. */
#define PCPU_BITMAP_BLOCK_BITS (PAGE_SIZE / PCPU_MIN_ALLOC_SIZE)
/* Below this many empty populated pages an allocation asks for the balance work. */
#define PCPU_EMPTY_POP_PAGES_LOW 2
#define PCPU_EMPTY_POP_PAGES_HIGH 4
/* Chunks in slots below this that fail a fit move to slot 0. */
#define PCPU_FIT_FAIL_LIMIT 3

struct vm_struct;

extern "C" {
/*
 * pcpu_lock (taken with interrupts masked) covers the slot lists, each
 * chunk's maps and summaries, and the populated-page counts. Changing
 * which pages of a chunk are populated, and creating or destroying
 * chunks, also needs pcpu_alloc_mutex, taken first.
 */
extern spinlock_t pcpu_lock;
extern struct mutex pcpu_alloc_mutex;
}

/* A summary of a region of the bitmap, in bits. */
struct pcpu_block_md {
	int scan_hint;
	int scan_hint_start;
	int contig_hint;
	int contig_hint_start;
	int left_free;
	int right_free;
	int first_free;
	int nr_bits;
};

struct pcpu_chunk {
	/* On a slot list under pcpu_lock; on a private list while the balance frees the chunk. */
	struct list_head list;
	int free_bytes __guarded_by(pcpu_lock);
	struct pcpu_block_md chunk_md __guarded_by(pcpu_lock);
	void *base_addr;
	unsigned long *alloc_map;
	unsigned long *bound_map;
	struct pcpu_block_md *md_blocks;
	void *data;
	bool immutable;
	/* Out of the slots, on the to-depopulate or sidelined list; its empty pages do not count. */
	bool isolated __guarded_by(pcpu_lock);
	int start_offset;
	int end_offset;
	int nr_pages;
	int nr_populated __guarded_by(pcpu_lock);
	int nr_empty_pop_pages __guarded_by(pcpu_lock);
	unsigned long populated[];
};

extern "C" {
extern struct list_head *pcpu_chunk_lists __pt_guarded_by(pcpu_lock);
extern int pcpu_nr_slots;
extern int pcpu_sidelined_slot;
extern int pcpu_free_slot;
extern int pcpu_to_depopulate_slot;
extern int pcpu_unit_pages;
extern int pcpu_unit_size;
extern int pcpu_nr_units;
extern int pcpu_atom_size;
extern int pcpu_nr_groups;
extern const unsigned long *pcpu_group_offsets;
extern const size_t *pcpu_group_sizes;
extern const int *pcpu_unit_map;
extern unsigned int pcpu_low_unit_cpu;
extern unsigned int pcpu_high_unit_cpu;
extern size_t pcpu_chunk_struct_size;
extern struct pcpu_chunk *pcpu_first_chunk;
extern struct pcpu_chunk *pcpu_reserved_chunk;
extern int pcpu_nr_empty_pop_pages __guarded_by(pcpu_lock);
extern unsigned long pcpu_nr_populated __guarded_by(pcpu_lock);
extern bool pcpu_atomic_alloc_failed;
extern bool pcpu_async_enabled;
/* Failure reports left for sleeping allocations. */
extern int pcpu_warn_limit;

/* The slot of a size; the unit size itself belongs to the free slot. */
int __pcpu_size_to_slot(int size);
int pcpu_size_to_slot(int size);
int pcpu_chunk_slot(const struct pcpu_chunk *chunk) __must_hold(pcpu_lock);
void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot) __must_hold(pcpu_lock);
/* Recomputes a page's summary from its bits, and the chunk's from its pages. */
void pcpu_block_refresh_hint(struct pcpu_chunk *chunk, int index) __must_hold(pcpu_lock);
void pcpu_chunk_refresh_hint(struct pcpu_chunk *chunk, bool full_scan) __must_hold(pcpu_lock);
void pcpu_init_md_blocks(struct pcpu_chunk *chunk) __must_hold(pcpu_lock);
void pcpu_chunk_populated(struct pcpu_chunk *chunk, int page_start, int page_end) __must_hold(pcpu_lock);
void pcpu_chunk_depopulated(struct pcpu_chunk *chunk, int page_start, int page_end) __must_hold(pcpu_lock);
void pcpu_balance_workfn(struct work_struct *work);

/* These may sleep: they run under pcpu_alloc_mutex, never under pcpu_lock. */
struct pcpu_chunk *pcpu_create_chunk(gfp_t gfp) __must_hold(pcpu_alloc_mutex);
void pcpu_destroy_chunk(struct pcpu_chunk *chunk) __must_hold(pcpu_alloc_mutex);
int pcpu_populate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end, gfp_t gfp)
	__must_hold(pcpu_alloc_mutex);
void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end) __must_hold(pcpu_alloc_mutex);
void pcpu_post_unmap_tlb_flush(struct pcpu_chunk *chunk, int page_start, int page_end);
void *pcpu_mem_zalloc(size_t size, gfp_t gfp);
void pcpu_mem_free(void *ptr);
}

static inline void pcpu_alloc_mutex_lock(void) __acquires(pcpu_alloc_mutex)
{
	mutex_lock(&pcpu_alloc_mutex);
}

static inline void pcpu_alloc_mutex_unlock(void) __releases(pcpu_alloc_mutex)
{
	mutex_unlock(&pcpu_alloc_mutex);
}

/* The address of a chunk's page in a unit. */
static inline unsigned long pcpu_chunk_addr(const struct pcpu_chunk *chunk, unsigned int cpu,
					    int page_idx)
{
	return reinterpret_cast<unsigned long>(chunk->base_addr) + pcpu_unit_offsets[cpu] +
	       (static_cast<unsigned long>(page_idx) << PAGE_SHIFT);
}

/* Bits of a chunk's map. */
static inline int pcpu_chunk_map_bits(const struct pcpu_chunk *chunk)
{
	return chunk->nr_pages * static_cast<int>(PCPU_BITMAP_BLOCK_BITS);
}
