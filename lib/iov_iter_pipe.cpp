/*
 * Iterators that append to a pipe's ring of buffers, from its first free
 * slot: copies fill pages the iterator allocates, page hand-overs add
 * references to someone else's pages, and advancing or reverting trims
 * the ring back to the cursor. Only the pipe as destination exists.
 *
 * The cursor: with iov_offset != 0, idx is the last used buffer and
 * iov_offset the end of its data in the page; with iov_offset == 0, idx
 * is the first free slot.
 */
#include "iov_iter_internal.h"

#include <asm/cacheflush.h>
#include <asm/memory.h>
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/mm.h>
#include <tovek/pipe_fs_i.h>
#include <tovek/printk.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/uio.h>

/*
 * PENDING(vfs): the pipe code owns these tables and fills in the rest of
 * their operations; here only what a ring filled by an iterator needs.
 */
static void page_ref_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	put_page(buf->page);
}

static bool page_ref_get(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	get_page(buf->page);
	return true;
}

extern "C" const struct pipe_buf_operations default_pipe_buf_ops = {
	.can_merge = 1,
	.confirm = nullptr,
	.release = page_ref_release,
	.steal = nullptr,
	.get = page_ref_get,
};

extern "C" const struct pipe_buf_operations page_cache_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = nullptr,
	.release = page_ref_release,
	.steal = nullptr,
	.get = page_ref_get,
};

static unsigned int ring_mask(const struct pipe_inode_info *pipe)
{
	return pipe->buffers - 1;
}

static int next_idx(int idx, const struct pipe_inode_info *pipe)
{
	return static_cast<int>((static_cast<unsigned int>(idx) + 1) & ring_mask(pipe));
}

static int first_free_slot(const struct pipe_inode_info *pipe)
{
	return static_cast<int>((pipe->curbuf + pipe->nrbufs) & ring_mask(pipe));
}

/* Only a page the pipe allocated itself may be extended in place. */
static bool allocated(const struct pipe_buffer *buf)
{
	return buf->ops == &default_pipe_buf_ops;
}

/* Whether the cursor agrees with the ring; a disagreement is reported with the whole ring. */
static bool sanity(const struct iov_iter *i)
{
	struct pipe_inode_info *pipe = i->pipe;
	int next = first_free_slot(pipe);

	if (i->iov_offset) {
		const struct pipe_buffer *p = &pipe->bufs[i->idx];
		if (pipe->nrbufs && p->offset + p->len == i->iov_offset &&
		    i->idx == static_cast<int>((static_cast<unsigned int>(next) - 1) & ring_mask(pipe)))
			return true;
	} else if (i->idx == next) {
		return true;
	}
	pr_err("idx = %d, offset = %zd\n", i->idx, static_cast<ssize_t>(i->iov_offset));
	pr_err("curbuf = %d, nrbufs = %d, buffers = %d\n", pipe->curbuf, pipe->nrbufs, pipe->buffers);
	for (unsigned int idx = 0; idx < pipe->buffers; idx++)
		pr_err("[%p %p %d %d]\n", pipe->bufs[idx].ops, pipe->bufs[idx].page, pipe->bufs[idx].offset,
		       pipe->bufs[idx].len);
	WARN_ON(1);
	return false;
}

/* Where new data goes: on in the buffer at idx, or at the start of the next slot. */
static void data_start(const struct iov_iter *i, int *idxp, size_t *offp)
{
	size_t off = i->iov_offset;
	int idx = i->idx;

	if (off && (!allocated(&i->pipe->bufs[idx]) || off == PAGE_SIZE)) {
		idx = next_idx(idx, i->pipe);
		off = 0;
	}
	*idxp = idx;
	*offp = off;
}

/*
 * Makes room in the pipe for up to size bytes (at most count) from the
 * data start, which it returns; the iterator itself does not move.
 * Returns the bytes that found room: fewer when a page could not be
 * allocated or the ring is full.
 */
static size_t push_pipe(struct iov_iter *i, size_t size, int *idxp, size_t *offp)
{
	struct pipe_inode_info *pipe = i->pipe;
	size_t off;
	int idx;

	size = min(size, i->count);
	if (!size)
		return 0;

	size_t left = size;
	data_start(i, &idx, &off);
	*idxp = idx;
	*offp = off;
	if (off) {
		if (left <= PAGE_SIZE - off) {
			pipe->bufs[idx].len += static_cast<unsigned int>(size);
			return size;
		}
		pipe->bufs[idx].len = PAGE_SIZE;
		left -= PAGE_SIZE - off;
		idx = next_idx(idx, pipe);
	}
	while (static_cast<unsigned int>(idx) != pipe->curbuf || !pipe->nrbufs) {
		struct page *page = alloc_page(GFP_USER);
		if (!page)
			break;
		pipe->nrbufs++;
		struct pipe_buffer *buf = &pipe->bufs[idx];
		buf->ops = &default_pipe_buf_ops;
		buf->flags = 0;
		buf->page = page;
		buf->offset = 0;
		if (left <= PAGE_SIZE) {
			buf->len = static_cast<unsigned int>(left);
			return size;
		}
		buf->len = PAGE_SIZE;
		left -= PAGE_SIZE;
		idx = next_idx(idx, pipe);
	}
	return size - left;
}

/* Fills the room push_pipe made, page by page, leaving the cursor at the end of it. */
template <typename Fill> static size_t fill_pipe(size_t bytes, struct iov_iter *i, Fill fill)
{
	struct pipe_inode_info *pipe = i->pipe;
	size_t off, done = 0;
	int idx;

	if (!sanity(i))
		return 0;
	size_t n = push_pipe(i, bytes, &idx, &off);
	if (!n)
		return 0;
	for (; done < n; idx = next_idx(idx, pipe), off = 0) {
		size_t chunk = min(n - done, PAGE_SIZE - off);
		struct page *page = pipe->bufs[idx].page;
		fill(static_cast<char *>(page_address(page)) + off, chunk, done);
		flush_dcache_page(page);
		i->idx = idx;
		i->iov_offset = off + chunk;
		done += chunk;
	}
	i->count -= n;
	return n;
}

size_t copy_pipe_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	const char *from = static_cast<const char *>(addr);

	return fill_pipe(bytes, i, [&](char *to, size_t len, size_t done) { memcpy(to, from + done, len); });
}

size_t pipe_zero(size_t bytes, struct iov_iter *i)
{
	return fill_pipe(bytes, i, [](char *to, size_t len, size_t) { memset(to, 0, len); });
}

size_t copy_page_to_iter_pipe(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	struct pipe_inode_info *pipe = i->pipe;

	bytes = min(bytes, i->count);
	if (!bytes || !sanity(i))
		return 0;

	int idx = i->idx;
	struct pipe_buffer *buf = &pipe->bufs[idx];
	if (i->iov_offset) {
		// The same page, right where the last hand-over ended: one buffer.
		if (offset == i->iov_offset && buf->page == page) {
			buf->len += static_cast<unsigned int>(bytes);
			i->iov_offset += bytes;
			i->count -= bytes;
			return bytes;
		}
		idx = next_idx(idx, pipe);
		buf = &pipe->bufs[idx];
	}
	if (static_cast<unsigned int>(idx) == pipe->curbuf && pipe->nrbufs)
		return 0;	// full
	pipe->nrbufs++;
	buf->ops = &page_cache_pipe_buf_ops;
	buf->flags = 0;
	buf->page = page;
	get_page(page);
	buf->offset = static_cast<unsigned int>(offset);
	buf->len = static_cast<unsigned int>(bytes);
	i->iov_offset = offset + bytes;
	i->idx = idx;
	i->count -= bytes;
	return bytes;
}

/* Releases every used buffer after the cursor and cuts the one it stands in. */
static void pipe_truncate(struct iov_iter *i)
{
	struct pipe_inode_info *pipe = i->pipe;

	if (!pipe->nrbufs)
		return;
	size_t off = i->iov_offset;
	int idx = i->idx;
	unsigned int keep = (static_cast<unsigned int>(idx) - pipe->curbuf) & ring_mask(pipe);
	if (off) {
		pipe->bufs[idx].len = static_cast<unsigned int>(off - pipe->bufs[idx].offset);
		idx = next_idx(idx, pipe);
		keep++;
	}
	while (pipe->nrbufs > keep) {
		pipe_buf_release(pipe, &pipe->bufs[idx]);
		idx = next_idx(idx, pipe);
		pipe->nrbufs--;
	}
}

void pipe_advance(struct iov_iter *i, size_t size)
{
	struct pipe_inode_info *pipe = i->pipe;

	size = min(size, i->count);
	if (size) {
		size_t off = i->iov_offset, left = size;
		int idx = i->idx;
		// Counted from the start of the current buffer's data.
		if (off)
			left += off - pipe->bufs[idx].offset;
		while (left > pipe->bufs[idx].len) {
			left -= pipe->bufs[idx].len;
			idx = next_idx(idx, pipe);
		}
		i->idx = idx;
		i->iov_offset = pipe->bufs[idx].offset + left;
	}
	i->count -= size;
	pipe_truncate(i);
}

void pipe_revert(struct iov_iter *i, size_t unroll)
{
	struct pipe_inode_info *pipe = i->pipe;
	size_t off = i->iov_offset;
	int idx = i->idx;

	for (;;) {
		size_t n = off - pipe->bufs[idx].offset;
		if (unroll < n) {
			off -= unroll;
			break;
		}
		unroll -= n;
		if (!unroll && idx == i->start_idx) {
			off = 0;
			break;
		}
		idx = static_cast<int>((static_cast<unsigned int>(idx) - 1) & ring_mask(pipe));
		off = pipe->bufs[idx].offset + pipe->bufs[idx].len;
	}
	i->iov_offset = off;
	i->idx = idx;
	pipe_truncate(i);
}

unsigned long pipe_alignment(const struct iov_iter *i)
{
	size_t size = i->count;

	if (size && i->iov_offset && allocated(&i->pipe->bufs[i->idx]))
		return size | i->iov_offset;
	return size;
}

/* The slots from the data start on: the partly filled buffer and all free ones. */
static unsigned int room_pages(const struct iov_iter *i, int idx)
{
	const struct pipe_inode_info *pipe = i->pipe;

	return ((pipe->curbuf - static_cast<unsigned int>(idx) - 1) & ring_mask(pipe)) + 1;
}

int pipe_npages(const struct iov_iter *i, int maxpages)
{
	size_t off;
	int idx;

	if (!i->count || !sanity(i))
		return 0;
	data_start(i, &idx, &off);
	unsigned int npages = room_pages(i, idx);
	return npages >= static_cast<unsigned int>(maxpages) ? maxpages : static_cast<int>(npages);
}

/* Makes room for maxsize bytes from idx and references the pages that hold them. */
static ssize_t reference_pushed(struct iov_iter *i, size_t maxsize, struct page **pages, size_t *start)
{
	struct pipe_inode_info *pipe = i->pipe;
	int idx;
	size_t n = push_pipe(i, maxsize, &idx, start);

	if (!n)
		return -EFAULT;
	for (size_t covered = 0; covered < n + *start; covered += PAGE_SIZE) {
		*pages = pipe->bufs[idx].page;
		get_page(*pages++);
		idx = next_idx(idx, pipe);
	}
	return static_cast<ssize_t>(n);
}

ssize_t pipe_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned int maxpages,
		       size_t *start)
{
	int idx;

	if (!maxsize)
		return 0;
	if (!sanity(i))
		return -EFAULT;
	data_start(i, &idx, start);
	size_t room = min(room_pages(i, idx), maxpages) * PAGE_SIZE;
	// No page to store (maxpages 0): nothing can be referenced.
	if (room <= *start)
		return -EFAULT;
	return reference_pushed(i, min(maxsize, room - *start), pages, start);
}

ssize_t pipe_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start)
{
	int idx;

	if (!maxsize)
		return 0;
	if (!sanity(i))
		return -EFAULT;
	data_start(i, &idx, start);
	unsigned int npages = room_pages(i, idx);
	size_t capacity = npages * PAGE_SIZE - *start;
	if (maxsize > capacity)
		maxsize = capacity;
	else
		npages = static_cast<unsigned int>(DIV_ROUND_UP(maxsize + *start, PAGE_SIZE));
	struct page **p = static_cast<struct page **>(kvmalloc_array(npages, sizeof(*p), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	ssize_t n = reference_pushed(i, maxsize, p, start);
	if (n > 0)
		*pages = p;
	else
		kvfree(p);
	return n;
}

extern "C" void iov_iter_pipe(struct iov_iter *i, unsigned int direction, struct pipe_inode_info *pipe,
			      size_t count)
{
	BUG_ON(direction != READ);
	WARN_ON(pipe->nrbufs == pipe->buffers);
	i->type = ITER_PIPE | READ;
	i->pipe = pipe;
	i->idx = first_free_slot(pipe);
	i->iov_offset = 0;
	i->count = count;
	i->start_idx = i->idx;
}
