/*
 * Scatterlists: walking and counting entries, tables built from chunks of
 * at most one page linked by chain entries, tables built from page arrays
 * with contiguous pages merged, page and mapping iterators, copies between
 * a list and a buffer, and lists of freshly allocated pages.
 */
#include <tovek/scatterlist.h>
#include <tovek/bug.h>
#include <tovek/err.h>
#include <tovek/gfp.h>
#include <tovek/kernel.h>
#include <tovek/mm.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <uapi/tovek/errno.h>

extern "C" {

struct scatterlist *sg_next(struct scatterlist *sg)
{
	if (sg_is_last(sg))
		return nullptr;
	sg++;
	if (unlikely(sg_is_chain(sg)))
		sg = sg_chain_ptr(sg);
	return sg;
}

int sg_nents(struct scatterlist *sg)
{
	int nents = 0;
	for (; sg; sg = sg_next(sg))
		nents++;
	return nents;
}

int sg_nents_for_len(struct scatterlist *sg, u64 len)
{
	if (!len)
		return 0;
	int nents = 0;
	u64 total = 0;
	for (; sg; sg = sg_next(sg)) {
		nents++;
		total += sg->length;
		if (total >= len)
			return nents;
	}
	return -EINVAL;
}

struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents)
{
	struct scatterlist *sg, *ret = nullptr;
	unsigned int i;

	for_each_sg(sgl, sg, nents, i)
		ret = sg;
	// A shorter list than the caller thinks: it would walk off the end next.
	BUG_ON(!ret || !sg_is_last(ret));
	return ret;
}

void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
	// There is no last entry to mark in an empty array.
	if (WARN_ON_ONCE(!nents))
		return;
	memset(sgl, 0, sizeof(*sgl) * nents);
	sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_init_table(sg, 1);
	sg_set_buf(sg, buf, buflen);
}

} // extern "C"

/* A chunk of the general tables: a whole page for the largest, slab memory below it. */
static struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp_mask)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		return reinterpret_cast<struct scatterlist *>(__get_free_page(gfp_mask));
	return static_cast<struct scatterlist *>(kmalloc_array(nents, sizeof(struct scatterlist), gfp_mask));
}

static void sg_kfree(struct scatterlist *sg, unsigned int nents)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		free_page(reinterpret_cast<unsigned long>(sg));
	else
		kfree(sg);
}

extern "C" {

void __sg_free_table(struct sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
		     sg_free_fn *free_fn, unsigned int num_ents)
{
	struct scatterlist *sgl = table->sgl;
	bool skip_first_chunk = nents_first_chunk != 0;
	unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;

	if (!sgl)
		return;
	// Every chunk but the last is full, its last entry the link: the walk
	// needs no more than the capacities to find the chunks' sizes.
	while (num_ents) {
		unsigned int alloc_size = num_ents;
		unsigned int sg_size;
		struct scatterlist *next = nullptr;

		if (alloc_size > curr_max_ents) {
			next = sg_chain_ptr(&sgl[curr_max_ents - 1]);
			alloc_size = curr_max_ents;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
		}
		num_ents -= sg_size;
		if (skip_first_chunk)
			skip_first_chunk = false; // the caller's
		else
			free_fn(sgl, alloc_size);
		sgl = next;
		curr_max_ents = max_ents;
	}
	table->sgl = nullptr;
}

void sg_free_table(struct sg_table *table)
{
	__sg_free_table(table, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, table->orig_nents);
}

void sg_free_append_table(struct sg_append_table *table)
{
	__sg_free_table(&table->sgt, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, table->total_nents);
}

int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
		     struct scatterlist *first_chunk, unsigned int nents_first_chunk, gfp_t gfp_mask,
		     sg_alloc_fn *alloc_fn)
{
	struct scatterlist *prv = nullptr;
	unsigned int prv_max_ents = 0;
	unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;
	unsigned int left = nents;

	memset(table, 0, sizeof(*table));
	if (nents == 0)
		return -EINVAL;

	do {
		unsigned int alloc_size = left;
		unsigned int sg_size;

		if (alloc_size > curr_max_ents) {
			alloc_size = curr_max_ents;
			sg_size = alloc_size - 1; // the last entry links to the next chunk
		} else {
			sg_size = alloc_size;
		}
		left -= sg_size;

		struct scatterlist *sg;
		if (first_chunk) {
			sg = first_chunk;
			first_chunk = nullptr;
		} else {
			sg = alloc_fn(alloc_size, gfp_mask);
		}
		if (unlikely(!sg)) {
			// The previous chunk's link slot counts as allocated, so that
			// freeing sees that chunk whole and stops after it.
			if (prv)
				table->nents = ++table->orig_nents;
			return -ENOMEM;
		}

		sg_init_table(sg, alloc_size);
		table->orig_nents += sg_size;
		table->nents = table->orig_nents;
		if (prv)
			sg_chain(prv, prv_max_ents, sg);
		else
			table->sgl = sg;
		if (!left)
			sg_mark_end(&sg[sg_size - 1]);

		prv = sg;
		prv_max_ents = curr_max_ents;
		curr_max_ents = max_ents;
	} while (left);

	return 0;
}

int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask)
{
	int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, 0, gfp_mask, sg_kmalloc);
	if (unlikely(ret))
		sg_free_table(table);
	return ret;
}

} // extern "C"

/*
 * The entry after cur to fill, needed_sges entries still to come (this one
 * counted). The last allocated entry is kept as a link while more than one
 * is needed: a new chunk is chained through it.
 */
static struct scatterlist *get_next_sg(struct sg_append_table *table, struct scatterlist *cur,
				       unsigned long needed_sges, gfp_t gfp_mask)
{
	struct scatterlist *next_sg = nullptr;

	if (cur) {
		next_sg = sg_next(cur);
		if (!sg_is_last(next_sg) || needed_sges == 1)
			return next_sg;
	}

	unsigned int alloc_size = static_cast<unsigned int>(min(needed_sges, static_cast<unsigned long>(SG_MAX_SINGLE_ALLOC)));
	struct scatterlist *new_sg = sg_kmalloc(alloc_size, gfp_mask);
	if (!new_sg)
		return static_cast<struct scatterlist *>(ERR_PTR(-ENOMEM));
	sg_init_table(new_sg, alloc_size);
	if (cur) {
		table->total_nents += alloc_size - 1;
		__sg_chain(next_sg, new_sg);
	} else {
		table->sgt.sgl = new_sg;
		table->total_nents = alloc_size;
	}
	return new_sg;
}

static bool pages_are_mergeable(struct page *a, struct page *b)
{
	return page_to_pfn(a) + 1 == page_to_pfn(b);
}

extern "C" {

int sg_alloc_append_table_from_pages(struct sg_append_table *sgt_append, struct page **pages,
				     unsigned int n_pages, unsigned int offset, unsigned long size,
				     unsigned int max_segment, unsigned int left_pages, gfp_t gfp_mask)
{
	struct scatterlist *s = sgt_append->prv;
	unsigned int prv_len = 0;
	unsigned int added_nents = 0;

	max_segment = ALIGN_DOWN(max_segment, static_cast<unsigned int>(PAGE_SIZE));
	if (WARN_ON(max_segment < PAGE_SIZE))
		return -EINVAL;
	if (WARN_ON(sgt_append->prv && offset))
		return -EINVAL;

	if (sgt_append->prv) {
		struct scatterlist *prv = sgt_append->prv;
		unsigned long next_pfn = (page_to_phys(sg_page(prv)) + prv->offset + prv->length) >> PAGE_SHIFT;
		unsigned int absorbed = 0;

		prv_len = prv->length;
		if (n_pages && page_to_pfn(pages[0]) == next_pfn) {
			while (absorbed < n_pages && prv->length + PAGE_SIZE <= max_segment &&
			       (!absorbed || pages_are_mergeable(pages[absorbed - 1], pages[absorbed]))) {
				// A short last page adds only the bytes asked for.
				unsigned long bytes = min(size, static_cast<unsigned long>(PAGE_SIZE));
				prv->length += static_cast<unsigned int>(bytes);
				size -= bytes;
				absorbed++;
			}
		}
		pages += absorbed;
		n_pages -= absorbed;
	}
	if (!n_pages)
		goto out;

	{
		// Chunks: runs of following frames, each at most max_segment.
		unsigned int chunks = 1;
		unsigned int seg_len = 0;
		for (unsigned int i = 1; i < n_pages; i++) {
			seg_len += PAGE_SIZE;
			if (seg_len >= max_segment || !pages_are_mergeable(pages[i - 1], pages[i])) {
				chunks++;
				seg_len = 0;
			}
		}

		unsigned int cur_page = 0;
		for (unsigned int i = 0; i < chunks; i++) {
			unsigned int j;

			seg_len = 0;
			for (j = cur_page + 1; j < n_pages; j++) {
				seg_len += PAGE_SIZE;
				if (seg_len >= max_segment || !pages_are_mergeable(pages[j - 1], pages[j]))
					break;
			}

			struct scatterlist *next = get_next_sg(sgt_append, s, chunks - i + left_pages, gfp_mask);
			if (IS_ERR(next)) {
				// The previous entry gives back what it absorbed; the
				// entries of this call were never counted.
				if (sgt_append->prv)
					sgt_append->prv->length = prv_len;
				return static_cast<int>(PTR_ERR(next));
			}
			s = next;
			unsigned long chunk_size = (static_cast<unsigned long>(j - cur_page) << PAGE_SHIFT) - offset;
			unsigned long len = min(size, chunk_size);
			sg_set_page(s, pages[cur_page], static_cast<unsigned int>(len), offset);
			added_nents++;
			size -= len;
			offset = 0;
			cur_page = j;
		}
		sgt_append->sgt.nents += added_nents;
		sgt_append->sgt.orig_nents = sgt_append->sgt.nents;
		sgt_append->prv = s;
	}
out:
	if (!left_pages && s)
		sg_mark_end(s);
	return 0;
}

int sg_alloc_table_from_pages_segment(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
				      unsigned int offset, unsigned long size, unsigned int max_segment,
				      gfp_t gfp_mask)
{
	struct sg_append_table append = {};

	int err = sg_alloc_append_table_from_pages(&append, pages, n_pages, offset, size, max_segment, 0, gfp_mask);
	if (err) {
		sg_free_append_table(&append);
		return err;
	}
	*sgt = append.sgt;
	// Built in one call, nothing was allocated that is not in use.
	WARN_ON(append.total_nents != sgt->orig_nents);
	return 0;
}

} // extern "C"

/* Pages the entry reaches, counting from the page its offset starts in. */
static unsigned int sg_page_count(const struct scatterlist *sg)
{
	return static_cast<unsigned int>(PAGE_ALIGN(static_cast<unsigned long>(sg->offset) + sg->length) >> PAGE_SHIFT);
}

static unsigned int sg_dma_page_count(const struct scatterlist *sg)
{
	return static_cast<unsigned int>(PAGE_ALIGN(static_cast<unsigned long>(sg->offset) + sg_dma_len(sg)) >> PAGE_SHIFT);
}

/* One step of a page walk, pages of an entry counted by count. */
static bool sg_page_iter_step(struct sg_page_iter *piter, unsigned int (*count)(const struct scatterlist *))
{
	if (!piter->__nents || !piter->sg)
		return false;

	piter->sg_pgoffset += piter->__pg_advance;
	piter->__pg_advance = 1;
	while (piter->sg_pgoffset >= count(piter->sg)) {
		piter->sg_pgoffset -= count(piter->sg);
		piter->sg = sg_next(piter->sg);
		if (!--piter->__nents || !piter->sg)
			return false;
	}
	return true;
}

extern "C" {

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist, unsigned int nents,
			  unsigned long pgoffset)
{
	piter->__pg_advance = 0;
	piter->__nents = nents;
	piter->sg = sglist;
	piter->sg_pgoffset = static_cast<unsigned int>(pgoffset);
}

bool __sg_page_iter_next(struct sg_page_iter *piter)
{
	return sg_page_iter_step(piter, sg_page_count);
}

bool __sg_page_iter_dma_next(struct sg_dma_page_iter *dma_iter)
{
	return sg_page_iter_step(&dma_iter->base, sg_dma_page_count);
}

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
		    unsigned int flags)
{
	memset(miter, 0, sizeof(*miter));
	__sg_page_iter_start(&miter->piter, sgl, nents, 0);
	WARN_ON(!(flags & (SG_ITER_TO_SG | SG_ITER_FROM_SG)));
	miter->__flags = flags;
}

} // extern "C"

/* Makes the next page piece current (nothing mapped); false at the end. */
static bool sg_miter_get_next_page(struct sg_mapping_iter *miter)
{
	if (!miter->__remaining) {
		if (!__sg_page_iter_next(&miter->piter))
			return false;

		struct scatterlist *sg = miter->piter.sg;
		miter->__offset = miter->piter.sg_pgoffset ? 0 : sg->offset;
		miter->piter.sg_pgoffset += miter->__offset >> PAGE_SHIFT;
		miter->__offset &= PAGE_SIZE - 1;
		unsigned long end = static_cast<unsigned long>(sg->offset) + sg->length;
		unsigned long here = (static_cast<unsigned long>(miter->piter.sg_pgoffset) << PAGE_SHIFT) + miter->__offset;
		miter->__remaining = static_cast<unsigned int>(min(end - here, PAGE_SIZE - miter->__offset));
	}
	return true;
}

extern "C" {

bool sg_miter_skip(struct sg_mapping_iter *miter, size_t offset)
{
	sg_miter_stop(miter);

	while (offset) {
		if (!sg_miter_get_next_page(miter))
			return false;
		unsigned int consumed = static_cast<unsigned int>(min(offset, static_cast<size_t>(miter->__remaining)));
		miter->__offset += consumed;
		miter->__remaining -= consumed;
		offset -= consumed;
	}
	return true;
}

bool sg_miter_next(struct sg_mapping_iter *miter)
{
	sg_miter_stop(miter);

	if (!sg_miter_get_next_page(miter))
		return false;

	miter->page = sg_page_iter_page(&miter->piter);
	miter->consumed = miter->length = miter->__remaining;
	// The list's pages are in the linear map: a piece is reached through
	// its address there, and taking it never faults.
	// PENDING(vma): pagefault_disable() for SG_ITER_ATOMIC pieces, until
	// the stop (the per-task count the fault handler reads).
	if (!(miter->__flags & SG_ITER_ATOMIC))
		cond_resched();
	miter->addr = static_cast<char *>(page_address(miter->page)) + miter->__offset;
	return true;
}

void sg_miter_stop(struct sg_mapping_iter *miter)
{
	// More than the piece would move the walk past data it never mapped.
	if (WARN_ON(miter->consumed > miter->length))
		miter->consumed = miter->length;

	if (miter->addr) {
		miter->__offset += static_cast<unsigned int>(miter->consumed);
		miter->__remaining -= static_cast<unsigned int>(miter->consumed);
		// PENDING(vma): pagefault_enable() for SG_ITER_ATOMIC pieces.
	}
	miter->page = nullptr;
	miter->addr = nullptr;
	miter->length = 0;
	miter->consumed = 0;
}

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, size_t skip,
		      bool to_buffer)
{
	struct sg_mapping_iter miter;
	size_t offset = 0;

	sg_miter_start(&miter, sgl, nents, SG_ITER_ATOMIC | (to_buffer ? SG_ITER_FROM_SG : SG_ITER_TO_SG));
	if (!sg_miter_skip(&miter, skip))
		return 0;

	while (offset < buflen && sg_miter_next(&miter)) {
		size_t len = min(miter.length, buflen - offset);
		if (to_buffer)
			memcpy(static_cast<char *>(buf) + offset, miter.addr, len);
		else
			memcpy(miter.addr, static_cast<char *>(buf) + offset, len);
		offset += len;
	}
	sg_miter_stop(&miter);
	return offset;
}

size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, 0, false);
}

size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}

size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen,
			    size_t skip)
{
	return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, skip, false);
}

size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, size_t skip)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

size_t sg_zero_buffer(struct scatterlist *sgl, unsigned int nents, size_t buflen, size_t skip)
{
	struct sg_mapping_iter miter;
	size_t offset = 0;

	sg_miter_start(&miter, sgl, nents, SG_ITER_ATOMIC | SG_ITER_TO_SG);
	if (!sg_miter_skip(&miter, skip))
		return 0;

	while (offset < buflen && sg_miter_next(&miter)) {
		size_t len = min(miter.length, buflen - offset);
		memset(miter.addr, 0, len);
		offset += len;
	}
	sg_miter_stop(&miter);
	return offset;
}

struct scatterlist *sgl_alloc_order(unsigned long long length, unsigned int order, bool chainable, gfp_t gfp,
				    unsigned int *nent_p)
{
	unsigned long long elem = static_cast<unsigned long long>(PAGE_SIZE) << order;
	unsigned int nent = static_cast<unsigned int>(DIV_ROUND_UP(length, elem));
	unsigned int nalloc;

	// No entry to initialise for an empty list.
	if (!length)
		return nullptr;
	// The entry lengths are 32-bit: a list of 4 GB or more cannot be described.
	if (static_cast<unsigned long long>(static_cast<u32>(nent * static_cast<u32>(elem))) < length)
		return nullptr;
	nalloc = nent;
	if (chainable && __builtin_add_overflow(nalloc, 1u, &nalloc))
		return nullptr;

	auto *sgl = static_cast<struct scatterlist *>(
		kmalloc_array(nalloc, sizeof(struct scatterlist), (gfp & ~GFP_DMA) | __GFP_ZERO));
	if (!sgl)
		return nullptr;
	sg_init_table(sgl, nalloc);

	struct scatterlist *sg = sgl;
	while (length) {
		unsigned int elem_len = static_cast<unsigned int>(min(length, elem));
		struct page *page = alloc_pages(gfp, order);
		if (!page) {
			sgl_free_order(sgl, static_cast<int>(order));
			return nullptr;
		}
		sg_set_page(sg, page, elem_len, 0);
		length -= elem_len;
		sg = sg_next(sg);
	}
	if (nent_p)
		*nent_p = nent;
	return sgl;
}

struct scatterlist *sgl_alloc(unsigned long long length, gfp_t gfp, unsigned int *nent_p)
{
	return sgl_alloc_order(length, 0, false, gfp, nent_p);
}

void sgl_free_n_order(struct scatterlist *sgl, int nents, int order)
{
	struct scatterlist *sg = sgl;

	for (int i = 0; i < nents && sg; i++, sg = sg_next(sg)) {
		struct page *page = sg_page(sg);
		if (page)
			__free_pages(page, static_cast<unsigned int>(order));
	}
	kfree(sgl);
}

void sgl_free_order(struct scatterlist *sgl, int order)
{
	sgl_free_n_order(sgl, 0x7fffffff, order);
}

void sgl_free(struct scatterlist *sgl)
{
	sgl_free_order(sgl, 0);
}

} // extern "C"
