/*
 * Scatterlists: a data buffer described as (page, offset, length) entries,
 * with room for the bus address and length DMA mapping gives it. Long lists
 * are chunks of at most one page linked by chain entries; the low bits of
 * page_link say whether an entry is such a link or the last of the list.
 */
#pragma once

#include <asm/memory.h>
#include <tovek/bug.h>
#include <tovek/dma-direct.h>
#include <tovek/gfp_types.h>
#include <tovek/mm_types.h>
#include <tovek/types.h>

struct scatterlist {
	unsigned long page_link; // page pointer, SG_CHAIN and SG_END in the low bits
	unsigned int offset;	 // data start within the page
	unsigned int length;	 // may run on into the pages that follow in the memory map
	dma_addr_t dma_address;
	unsigned int dma_length;
};
static_assert(sizeof(struct scatterlist) == 32, "a page-sized chunk holds SG_MAX_SINGLE_ALLOC entries");

#define SG_CHAIN 0x01UL
#define SG_END 0x02UL
#define SG_PAGE_LINK_MASK (SG_CHAIN | SG_END)

/* A chunk of the general tables is at most one page; the chained pools' at most 128 entries. */
#define SG_MAX_SINGLE_ALLOC (PAGE_SIZE / sizeof(struct scatterlist))
#define SG_CHUNK_SIZE 128u
static_assert(SG_MAX_SINGLE_ALLOC == 2048);

struct sg_table {
	struct scatterlist *sgl;
	unsigned int nents;	 // entries in use; after DMA mapping the mapped count
	unsigned int orig_nents; // entries as allocated, chain entries excluded
};

struct sg_append_table {
	struct sg_table sgt;
	struct scatterlist *prv;  // the last filled entry, where appending continues
	unsigned int total_nents; // entries allocated
};

static inline bool sg_is_chain(const struct scatterlist *sg)
{
	return sg->page_link & SG_CHAIN;
}

static inline bool sg_is_last(const struct scatterlist *sg)
{
	return sg->page_link & SG_END;
}

/* The first entry of the chunk a chain entry links to. */
static inline struct scatterlist *sg_chain_ptr(const struct scatterlist *sg)
{
	return reinterpret_cast<struct scatterlist *>(sg->page_link & ~SG_PAGE_LINK_MASK);
}

static inline struct page *sg_page(const struct scatterlist *sg)
{
	return reinterpret_cast<struct page *>(sg->page_link & ~SG_PAGE_LINK_MASK);
}

/* Keeps the end mark; a page pointer with a low bit set would be read as flags. */
static inline void sg_assign_page(struct scatterlist *sg, struct page *page)
{
	unsigned long bits = sg->page_link & SG_PAGE_LINK_MASK;
	BUG_ON(reinterpret_cast<unsigned long>(page) & SG_PAGE_LINK_MASK);
	sg->page_link = bits | reinterpret_cast<unsigned long>(page);
}

static inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len, unsigned int offset)
{
	sg_assign_page(sg, page);
	sg->offset = offset;
	sg->length = len;
}

/* A buffer in the kernel's linear map. */
static inline void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_set_page(sg, virt_to_page(buf), buflen,
		    static_cast<unsigned int>(reinterpret_cast<unsigned long>(buf) & ~PAGE_MASK));
}

static inline void sg_mark_end(struct scatterlist *sg)
{
	sg->page_link = (sg->page_link | SG_END) & ~SG_CHAIN;
}

static inline void sg_unmark_end(struct scatterlist *sg)
{
	sg->page_link &= ~SG_END;
}

/* Turns the entry into a link to sgl: it carries no data. */
static inline void __sg_chain(struct scatterlist *chain_sg, struct scatterlist *sgl)
{
	chain_sg->offset = 0;
	chain_sg->length = 0;
	chain_sg->page_link = reinterpret_cast<unsigned long>(sgl) | SG_CHAIN;
}

/* Links the chunk prv of prv_nents entries, whose last entry becomes the link, to sgl. */
static inline void sg_chain(struct scatterlist *prv, unsigned int prv_nents, struct scatterlist *sgl)
{
	__sg_chain(&prv[prv_nents - 1], sgl);
}

static inline phys_addr_t sg_phys(const struct scatterlist *sg)
{
	return page_to_phys(sg_page(sg)) + sg->offset;
}

static inline void *sg_virt(const struct scatterlist *sg)
{
	return static_cast<char *>(page_address(sg_page(sg))) + sg->offset;
}

#define sg_dma_address(sg) ((sg)->dma_address)
#define sg_dma_len(sg) ((sg)->dma_length)

/* The first nents entries of a list, chain entries skipped. */
#define for_each_sg(sglist, sg, nr, __i) \
	for ((__i) = 0, (sg) = (sglist); (__i) < (nr); (__i)++, (sg) = sg_next(sg))

/* A chunk allocator of the table builders and its release (count entries each). */
typedef struct scatterlist *(sg_alloc_fn)(unsigned int nents, gfp_t gfp_mask);
typedef void(sg_free_fn)(struct scatterlist *sgl, unsigned int nents);

/* Page-by-page walk of a list; sg_dma_page_iter walks the bus-mapped lengths. */
struct sg_page_iter {
	struct scatterlist *sg;	  // the current entry
	unsigned int sg_pgoffset; // page index within it
	unsigned int __nents;	  // entries left, the current one counted
	int __pg_advance;	  // pages to step on the next call; 0 before the first
};

struct sg_dma_page_iter {
	struct sg_page_iter base;
};

static inline struct page *sg_page_iter_page(const struct sg_page_iter *piter)
{
	return sg_page(piter->sg) + piter->sg_pgoffset;
}

static inline dma_addr_t sg_page_iter_dma_address(const struct sg_dma_page_iter *dma_iter)
{
	return sg_dma_address(dma_iter->base.sg) + (static_cast<dma_addr_t>(dma_iter->base.sg_pgoffset) << PAGE_SHIFT);
}

#define for_each_sg_page(sglist, piter, nents, pgoffset) \
	for (__sg_page_iter_start((piter), (sglist), (nents), (pgoffset)); __sg_page_iter_next(piter);)

#define for_each_sg_dma_page(sglist, dma_iter, dma_nents, pgoffset)                        \
	for (__sg_page_iter_start(&(dma_iter)->base, (sglist), (dma_nents), (pgoffset)); \
	     __sg_page_iter_dma_next(dma_iter);)

/* A walk that maps each page piece for the CPU. */
#define SG_ITER_ATOMIC 0x1u  // the pieces are used where the task may not sleep
#define SG_ITER_TO_SG 0x2u   // data is written into the list
#define SG_ITER_FROM_SG 0x4u // data is read from it

struct sg_mapping_iter {
	struct page *page;	 // the current piece's page
	void *addr;		 // its kernel address
	size_t length;		 // its bytes
	size_t consumed;	 // the bytes the user took of it; length unless set smaller
	struct sg_page_iter piter;
	unsigned int __offset;	 // the piece's offset in its page
	unsigned int __remaining; // bytes left of the current page piece
	unsigned int __flags;
};

extern "C" {
/* The next entry, through chain entries; NULL after the last. */
struct scatterlist *sg_next(struct scatterlist *sg);
/* Entries up to the end mark, chain entries not counted; 0 for NULL. */
int sg_nents(struct scatterlist *sg);
/* The entries that hold at least len bytes; 0 for len 0, -EINVAL when the list ends first. */
int sg_nents_for_len(struct scatterlist *sg, u64 len);
/* The last of the first nents entries, which must carry the end mark. */
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents);
void sg_init_table(struct scatterlist *sgl, unsigned int nents);
/* One entry for a buffer in the kernel's linear map. */
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen);

/*
 * A table of nents entries in chunks of max_ents, the first of which may be
 * the caller's (nents_first_chunk entries). 0, -EINVAL for nents 0, or
 * -ENOMEM with a table __sg_free_table frees correctly.
 */
[[nodiscard]] int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
				   struct scatterlist *first_chunk, unsigned int nents_first_chunk,
				   gfp_t gfp_mask, sg_alloc_fn *alloc_fn);
/* Chunks of one page; on failure nothing stays allocated. */
[[nodiscard]] int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask);
void __sg_free_table(struct sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
		     sg_free_fn *free_fn, unsigned int num_ents);
void sg_free_table(struct sg_table *table);
void sg_free_append_table(struct sg_append_table *table);

/*
 * Appends n_pages pages (data from offset in the first, size bytes in all)
 * to the table, merging pages whose frames follow each other into entries
 * of at most max_segment bytes; left_pages says how many pages later calls
 * will add (0: this is the last call, which ends the list).
 */
[[nodiscard]] int sg_alloc_append_table_from_pages(struct sg_append_table *sgt_append, struct page **pages,
						   unsigned int n_pages, unsigned int offset, unsigned long size,
						   unsigned int max_segment, unsigned int left_pages, gfp_t gfp_mask);
/* The same in one call into an empty table; on failure nothing stays allocated. */
[[nodiscard]] int sg_alloc_table_from_pages_segment(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
						    unsigned int offset, unsigned long size, unsigned int max_segment,
						    gfp_t gfp_mask);

/*
 * Tables for I/O paths that must make progress: chunks of up to 128 entries
 * from the reserved "sgpool-N" pools, after a first chunk of the caller's
 * (nents_first_chunk entries, which table->sgl points at; 0 for none).
 * They never sleep.
 */
[[nodiscard]] int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk,
					 unsigned int nents_first_chunk);
void sg_free_table_chained(struct sg_table *table, unsigned int nents_first_chunk);

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist, unsigned int nents,
			  unsigned long pgoffset);
bool __sg_page_iter_next(struct sg_page_iter *piter);
bool __sg_page_iter_dma_next(struct sg_dma_page_iter *dma_iter);

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
		    unsigned int flags);
bool sg_miter_next(struct sg_mapping_iter *miter);
/* Moves offset bytes on without mapping; false when the list ends first. */
bool sg_miter_skip(struct sg_mapping_iter *miter, size_t offset);
void sg_miter_stop(struct sg_mapping_iter *miter);

/* Copies between a buffer and the list's data after skip bytes; all return the bytes done. */
size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, size_t skip,
		      bool to_buffer);
size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen);
size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen,
			    size_t skip);
size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, size_t skip);
size_t sg_zero_buffer(struct scatterlist *sgl, unsigned int nents, size_t buflen, size_t skip);

/*
 * A list of freshly allocated blocks of 2^order pages holding length bytes
 * (one spare entry for a chain when chainable), its entry count in *nent_p;
 * NULL when memory runs out or length needs 4 GB or more.
 */
struct scatterlist *sgl_alloc_order(unsigned long long length, unsigned int order, bool chainable, gfp_t gfp,
				    unsigned int *nent_p);
struct scatterlist *sgl_alloc(unsigned long long length, gfp_t gfp, unsigned int *nent_p);
void sgl_free_n_order(struct scatterlist *sgl, int nents, int order);
void sgl_free_order(struct scatterlist *sgl, int order);
void sgl_free(struct scatterlist *sgl);
}
