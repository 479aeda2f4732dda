/*
 * I/O iterators over user, kernel-virtual and page segments, and the
 * discarding sink; the pipe kind lives in iov_iter_pipe.cpp.
 *
 * Every operation is one walk over the pieces of the next bytes from
 * the cursor. A user step may do less than its piece (a fault), which
 * ends the walk with what was done; kernel and page steps always finish.
 */
#include "iov_iter_internal.h"

#include <asm/cacheflush.h>
#include <asm/memory.h>
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/mm.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/uaccess.h>
#include <tovek/uio.h>

namespace {

/*
 * The guarded user copies: the range test, then the arch copy with the
 * pointer masked. Each returns the bytes not copied.
 */
unsigned long copyout(void *to, const void *from, size_t n)
{
	if (!access_ok(to, n))
		return n;
	return raw_copy_to_user(to, from, n);
}

unsigned long copyin(void *to, const void *from, size_t n)
{
	if (!access_ok(from, n))
		return n;
	return raw_copy_from_user(to, from, n);
}

char *page_kaddr(struct page *page, size_t pgoff)
{
	return static_cast<char *>(page_address(page)) + pgoff;
}

/*
 * Flushes every page that a run written in the linear map from pgoff
 * past page touches: a page segment may go on over the following pages.
 */
void flush_dcache_run(struct page *page, size_t pgoff, size_t len)
{
	if (!len)
		return;
	for (size_t p = pgoff >> PAGE_SHIFT; p <= (pgoff + len - 1) >> PAGE_SHIFT; p++)
		flush_dcache_page(page + p);
}

/* The partial sum of a piece joined to the sum of the off bytes before it. */
__wsum csum_block_add(__wsum sum, __wsum piece, size_t off)
{
	if (off & 1)
		piece = (piece >> 8) | (piece << 24);
	return csum_add(sum, piece);
}

/* The checksumming copy from user, guarded; false on a fault or a bad range. */
bool csum_copy_from_user_piece(const void *from, void *to, size_t len, __wsum *piece)
{
	int err = -EFAULT;

	if (access_ok(from, len))
		*piece = csum_partial_copy_from_user(from, to, static_cast<int>(len), 0, &err);
	return err == 0;
}

size_t seg_len(const struct iovec &v)
{
	return v.iov_len;
}

size_t seg_len(const struct kvec &v)
{
	return v.iov_len;
}

size_t seg_len(const struct bio_vec &v)
{
	return v.bv_len;
}

void set_seg(struct iov_iter *i, const struct iovec *v)
{
	i->iov = v;
}

void set_seg(struct iov_iter *i, const struct kvec *v)
{
	i->kvec = v;
}

void set_seg(struct iov_iter *i, const struct bio_vec *v)
{
	i->bvec = v;
}

/*
 * The walk over n bytes (n <= count) of the segments from first.
 * step(segment, skip, len, off) acts on len bytes at skip into the
 * segment, off bytes into the walk, and returns what it did; less than
 * len ends the walk. Returns the bytes done; advance moves the cursor
 * past them.
 */
template <typename Seg, typename Step>
size_t walk_segments(struct iov_iter *i, const Seg *first, size_t n, bool advance, Step step)
{
	const Seg *seg = first;
	size_t skip = i->iov_offset, done = 0;

	for (;;) {
		size_t len = min(seg_len(*seg) - skip, n - done);
		if (len) {
			size_t did = step(*seg, skip, len, done);
			done += did;
			skip += did;
			if (did < len)
				break;
		}
		if (done == n)
			break;
		seg++;
		skip = 0;
	}
	// A cursor never rests at the end of a segment.
	if (skip == seg_len(*seg)) {
		seg++;
		skip = 0;
	}
	if (advance) {
		i->nr_segs -= static_cast<unsigned long>(seg - first);
		set_seg(i, seg);
		i->iov_offset = skip;
		i->count -= done;
	}
	return done;
}

/*
 * One walk over min(bytes, count) bytes, by kind (never a pipe):
 * user(base, len, off) -> bytes done; kern(base, len, off) and
 * page(page, pgoff, len, off) -> bytes done, len unless they stop the
 * walk on purpose. The discard sink only counts.
 */
template <typename User, typename Kern, typename Page>
size_t iterate(struct iov_iter *i, size_t bytes, bool advance, User user, Kern kern, Page page)
{
	if (!i->count)
		return 0;
	size_t n = min(bytes, i->count);

	if (i->type & ITER_BVEC)
		return walk_segments(i, i->bvec, n, advance,
				     [&](const struct bio_vec &v, size_t skip, size_t len, size_t off) {
					     return page(v.bv_page, v.bv_offset + skip, len, off);
				     });
	if (i->type & ITER_KVEC)
		return walk_segments(i, i->kvec, n, advance,
				     [&](const struct kvec &v, size_t skip, size_t len, size_t off) {
					     return kern(static_cast<char *>(v.iov_base) + skip, len, off);
				     });
	if (i->type & ITER_DISCARD) {
		if (advance) {
			i->iov_offset += n;
			i->count -= n;
		}
		return n;
	}
	return walk_segments(i, i->iov, n, advance,
			     [&](const struct iovec &v, size_t skip, size_t len, size_t off) {
				     return user(static_cast<char *>(v.iov_base) + skip, len, off);
			     });
}

/* A walk that moves nothing: the queries work on a copy of the cursor. */
template <typename User, typename Kern, typename Page>
size_t iterate_const(const struct iov_iter *i, size_t bytes, User user, Kern kern, Page page)
{
	struct iov_iter copy = *i;
	return iterate(&copy, bytes, false, user, kern, page);
}

/*
 * The span a page operation names must lie in the page, or in the
 * compound page it belongs to; anything else is a caller's bug.
 */
bool page_copy_sane(struct page *page, size_t offset, size_t n)
{
	size_t v = n + offset;

	// The wrap is tested on the span itself: once the page's place in
	// its compound page is added, a wrapped span could look small.
	if (v >= n) {
		if (v <= PAGE_SIZE)
			return true;
		struct page *head = compound_head(page);
		v += static_cast<size_t>(page - head) << PAGE_SHIFT;
		if (v <= (PAGE_SIZE << compound_order(head)))
			return true;
	}
	WARN_ON(1);
	return false;
}

/*
 * The walk of _copy_from_iter and its relatives into addr. Every user
 * piece gets the range test: iov_iter_init takes arrays that its
 * callers never checked.
 */
size_t copy_from_iter_walk(void *addr, size_t bytes, struct iov_iter *i, bool advance)
{
	char *to = static_cast<char *>(addr);

	return iterate(
		i, bytes, advance,
		[&](char *base, size_t len, size_t off) { return len - copyin(to + off, base, len); },
		[&](char *base, size_t len, size_t off) {
			memcpy(to + off, base, len);
			return len;
		},
		[&](struct page *page, size_t pgoff, size_t len, size_t off) {
			memcpy(to + off, page_kaddr(page, pgoff), len);
			return len;
		});
}

bool copy_from_iter_full_walk(void *addr, size_t bytes, struct iov_iter *i)
{
	if (iov_iter_is_pipe(i)) {
		WARN_ON(1);
		return false;
	}
	if (i->count < bytes)
		return false;
	if (copy_from_iter_walk(addr, bytes, i, false) < bytes)
		return false;
	iov_iter_advance(i, bytes);
	return true;
}

} // namespace

/* Set-up. */

static unsigned int checked_direction(unsigned int direction)
{
	WARN_ON(direction & ~(READ | WRITE));
	return direction & (READ | WRITE);
}

extern "C" void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
			      unsigned long nr_segs, size_t count)
{
	direction = checked_direction(direction);
	// Under the kernel's limit the "user" pointers are the kernel's own.
	if (current_thread_info()->addr_limit == KERNEL_DS) {
		i->type = ITER_KVEC | direction;
		i->kvec = reinterpret_cast<const struct kvec *>(iov);
	} else {
		i->type = ITER_IOVEC | direction;
		i->iov = iov;
	}
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count;
}

extern "C" void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
			      unsigned long nr_segs, size_t count)
{
	i->type = ITER_KVEC | checked_direction(direction);
	i->kvec = kvec;
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count;
}

extern "C" void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec,
			      unsigned long nr_segs, size_t count)
{
	i->type = ITER_BVEC | checked_direction(direction);
	i->bvec = bvec;
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count;
}

extern "C" void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count)
{
	BUG_ON(direction != READ);
	i->type = ITER_DISCARD | READ;
	i->count = count;
	i->iov_offset = 0;
}

extern "C" int import_single_range(int rw, void *buf, size_t len, struct iovec *iov, struct iov_iter *i)
{
	if (len > MAX_RW_COUNT)
		len = MAX_RW_COUNT;
	if (!access_ok(buf, len))
		return -EFAULT;
	iov->iov_base = buf;
	iov->iov_len = len;
	iov_iter_init(i, static_cast<unsigned int>(rw), iov, 1, len);
	return 0;
}

extern "C" ssize_t rw_copy_check_uvector(int type, const struct iovec *uvector, unsigned long nr_segs,
					 unsigned long fast_segs, struct iovec *fast_pointer,
					 struct iovec **ret_pointer)
{
	struct iovec *iov = fast_pointer;
	ssize_t ret = 0;

	if (nr_segs == 0)
		goto out;
	if (nr_segs > UIO_MAXIOV) {
		ret = -EINVAL;
		goto out;
	}
	if (nr_segs > fast_segs) {
		iov = static_cast<struct iovec *>(kmalloc_array(nr_segs, sizeof(struct iovec), GFP_KERNEL));
		if (!iov) {
			ret = -ENOMEM;
			goto out;
		}
	}
	if (copy_from_user(iov, uvector, nr_segs * sizeof(*uvector))) {
		ret = -EFAULT;
		goto out;
	}
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		size_t len = iov[seg].iov_len;

		if (static_cast<ssize_t>(len) < 0) {
			ret = -EINVAL;
			goto out;
		}
		if (type >= 0 && !access_ok(iov[seg].iov_base, len)) {
			ret = -EFAULT;
			goto out;
		}
		// Shortened, not refused: a long request becomes a short read or write.
		if (len > MAX_RW_COUNT - static_cast<size_t>(ret)) {
			len = MAX_RW_COUNT - static_cast<size_t>(ret);
			iov[seg].iov_len = len;
		}
		ret += static_cast<ssize_t>(len);
	}
out:
	*ret_pointer = iov;
	return ret;
}

extern "C" ssize_t import_iovec(int type, const struct iovec *uvector, unsigned int nr_segs,
				unsigned int fast_segs, struct iovec **iov, struct iov_iter *i)
{
	struct iovec *p;
	ssize_t n = rw_copy_check_uvector(type, uvector, nr_segs, fast_segs, *iov, &p);

	if (n < 0) {
		if (p != *iov)
			kfree(p);
		*iov = nullptr;
		return n;
	}
	iov_iter_init(i, static_cast<unsigned int>(type), p, nr_segs, static_cast<size_t>(n));
	// NULL when the caller's own array was used: the caller can always free *iov.
	*iov = p == *iov ? nullptr : p;
	return n;
}

extern "C" const void *dup_iter(struct iov_iter *new_iter, struct iov_iter *old, gfp_t flags)
{
	*new_iter = *old;
	if (iov_iter_is_pipe(new_iter)) {
		WARN_ON(1);
		return nullptr;
	}
	if (iov_iter_is_discard(new_iter))
		return nullptr;
	if (iov_iter_is_bvec(new_iter))
		return new_iter->bvec = static_cast<const struct bio_vec *>(
			       kmemdup(new_iter->bvec, new_iter->nr_segs * sizeof(struct bio_vec), flags));
	// User and kernel segments share one layout.
	return new_iter->iov = static_cast<const struct iovec *>(
		       kmemdup(new_iter->iov, new_iter->nr_segs * sizeof(struct iovec), flags));
}

/* The cursor. */

extern "C" void iov_iter_advance(struct iov_iter *i, size_t size)
{
	if (iov_iter_is_pipe(i)) {
		pipe_advance(i, size);
		return;
	}
	if (iov_iter_is_discard(i)) {
		i->count -= min(size, i->count);
		return;
	}
	iterate(
		i, size, true, [](char *, size_t len, size_t) { return len; },
		[](char *, size_t len, size_t) { return len; }, [](struct page *, size_t, size_t len, size_t) { return len; });
}

template <typename Seg> static void revert_segments(struct iov_iter *i, const Seg *seg, size_t unroll)
{
	// Nothing before the first segment is checked: callers revert only what they advanced.
	for (;;) {
		size_t n = seg_len(*--seg);
		i->nr_segs++;
		if (unroll <= n) {
			set_seg(i, seg);
			i->iov_offset = n - unroll;
			return;
		}
		unroll -= n;
	}
}

extern "C" void iov_iter_revert(struct iov_iter *i, size_t unroll)
{
	if (!unroll)
		return;
	if (WARN_ON(unroll > MAX_RW_COUNT))
		return;
	i->count += unroll;
	if (iov_iter_is_pipe(i)) {
		pipe_revert(i, unroll);
		return;
	}
	if (iov_iter_is_discard(i))
		return;
	if (unroll <= i->iov_offset) {
		i->iov_offset -= unroll;
		return;
	}
	unroll -= i->iov_offset;
	if (iov_iter_is_bvec(i))
		revert_segments(i, i->bvec, unroll);
	else	// user and kernel segments share one layout
		revert_segments(i, i->iov, unroll);
}

extern "C" size_t iov_iter_single_seg_count(const struct iov_iter *i)
{
	if (iov_iter_is_pipe(i) || iov_iter_is_discard(i) || i->nr_segs == 1)
		return i->count;
	if (iov_iter_is_bvec(i))
		return min(i->count, static_cast<size_t>(i->bvec->bv_len) - i->iov_offset);
	return min(i->count, i->iov->iov_len - i->iov_offset);
}

/* Queries. */

extern "C" unsigned long iov_iter_alignment(const struct iov_iter *i)
{
	unsigned long res = 0;

	if (iov_iter_is_pipe(i))
		return pipe_alignment(i);
	auto virt = [&](char *base, size_t len, size_t) {
		res |= reinterpret_cast<unsigned long>(base) | len;
		return len;
	};
	iterate_const(i, i->count, virt, virt, [&](struct page *, size_t pgoff, size_t len, size_t) {
		res |= pgoff | len;
		return len;
	});
	return res;
}

extern "C" unsigned long iov_iter_gap_alignment(const struct iov_iter *i)
{
	unsigned long res = 0;
	size_t size = i->count;

	if (iov_iter_is_pipe(i) || iov_iter_is_discard(i)) {
		WARN_ON(1);
		return ~0U;
	}
	// size: the bytes still to walk before the piece.
	auto piece = [&](unsigned long start, size_t len) {
		res |= (res ? start : 0) | (size != len ? size : 0);
		size -= len;
		return len;
	};
	auto virt = [&](char *base, size_t len, size_t) { return piece(reinterpret_cast<unsigned long>(base), len); };
	iterate_const(i, i->count, virt, virt,
		      [&](struct page *, size_t pgoff, size_t len, size_t) { return piece(pgoff, len); });
	return res;
}

extern "C" int iov_iter_npages(const struct iov_iter *i, int maxpages)
{
	if (!i->count || iov_iter_is_discard(i))
		return 0;
	if (iov_iter_is_pipe(i))
		return pipe_npages(i, maxpages);

	long npages = 0;
	auto count = [&](long pages, size_t len) {
		npages += pages;
		return npages >= maxpages ? 0 : len;	// enough: end the walk
	};
	auto virt = [&](char *base, size_t len, size_t) {
		unsigned long p = reinterpret_cast<unsigned long>(base);
		return count(static_cast<long>(DIV_ROUND_UP(p + len, PAGE_SIZE) - p / PAGE_SIZE), len);
	};
	iterate_const(i, i->count, virt, virt, [&](struct page *, size_t, size_t len, size_t) { return count(1, len); });
	return npages >= maxpages ? maxpages : static_cast<int>(npages);
}

extern "C" int iov_iter_for_each_range(struct iov_iter *i, size_t bytes,
				       int (*f)(struct kvec *vec, void *context), void *context)
{
	int err = -EINVAL;

	if (!bytes)
		return 0;
	if (!iov_iter_is_kvec(i) && !iov_iter_is_bvec(i))
		return -EINVAL;
	// A result of f does not stop the walk.
	auto call = [&](char *base, size_t len) {
		struct kvec w = { base, len };
		err = f(&w, context);
		return len;
	};
	iterate_const(
		i, bytes, [](char *, size_t len, size_t) { return len; },
		[&](char *base, size_t len, size_t) { return call(base, len); },
		[&](struct page *page, size_t pgoff, size_t len, size_t) { return call(page_kaddr(page, pgoff), len); });
	return err;
}

/*
 * PENDING(vma): faulting user pages in needs user address spaces; until
 * then nothing is faulted in, and the whole size is reported so.
 */
extern "C" size_t fault_in_iov_iter_readable(const struct iov_iter *i, size_t size)
{
	return iter_is_iovec(i) ? size : 0;
}

/* PENDING(vma): as fault_in_iov_iter_readable. */
extern "C" size_t fault_in_iov_iter_writeable(const struct iov_iter *i, size_t size)
{
	return iter_is_iovec(i) ? size : 0;
}

/* Copies. */

extern "C" size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	const char *from = static_cast<const char *>(addr);

	if (iov_iter_is_pipe(i))
		return copy_pipe_to_iter(addr, bytes, i);
	return iterate(
		i, bytes, true,
		[&](char *base, size_t len, size_t off) { return len - copyout(base, from + off, len); },
		[&](char *base, size_t len, size_t off) {
			memcpy(base, from + off, len);
			return len;
		},
		[&](struct page *page, size_t pgoff, size_t len, size_t off) {
			memcpy(page_kaddr(page, pgoff), from + off, len);
			flush_dcache_run(page, pgoff, len);
			return len;
		});
}

extern "C" size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	if (iov_iter_is_pipe(i)) {
		WARN_ON(1);
		return 0;
	}
	return copy_from_iter_walk(addr, bytes, i, true);
}

extern "C" bool _copy_from_iter_full(void *addr, size_t bytes, struct iov_iter *i)
{
	return copy_from_iter_full_walk(addr, bytes, i);
}

/*
 * PENDING(uaccess): the hardened object-size check of the destination.
 * Non-temporal loads are no faster here: the copy is the ordinary one.
 */
extern "C" size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
	return _copy_from_iter(addr, bytes, i);
}

extern "C" bool _copy_from_iter_full_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
	return _copy_from_iter_full(addr, bytes, i);
}

extern "C" size_t _copy_from_iter_flushcache(void *addr, size_t bytes, struct iov_iter *i)
{
	char *to = static_cast<char *>(addr);

	if (iov_iter_is_pipe(i)) {
		WARN_ON(1);
		return 0;
	}
	return iterate(
		i, bytes, true,
		[&](char *base, size_t len, size_t off) {
			// __copy_user_flushcache trusts its range: test it here.
			if (!access_ok(base, len))
				return size_t{ 0 };
			return len - __copy_user_flushcache(to + off, base, len);
		},
		[&](char *base, size_t len, size_t off) {
			memcpy_flushcache(to + off, base, len);
			return len;
		},
		[&](struct page *page, size_t pgoff, size_t len, size_t off) {
			memcpy_page_flushcache(to + off, page, pgoff, len);
			return len;
		});
}

/* PENDING(vma): page faults disabled around the walk, once faults may sleep. */
extern "C" size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset,
						 size_t bytes)
{
	if (!page_copy_sane(page, offset, bytes))
		return 0;
	if (iov_iter_is_pipe(i) || iov_iter_is_discard(i)) {
		WARN_ON(1);
		return 0;
	}
	return copy_from_iter_walk(page_kaddr(page, offset), bytes, i, false);
}

/* PENDING(uaccess): the hardened object-size check before the kernel-side copies. */
extern "C" size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	if (!page_copy_sane(page, offset, bytes))
		return 0;
	if (iov_iter_is_pipe(i))
		return copy_page_to_iter_pipe(page, offset, bytes, i);
	if (iov_iter_is_discard(i)) {
		bytes = min(bytes, i->count);
		i->count -= bytes;
		return bytes;
	}
	// User pieces may fault and sleep: a point to give the CPU away first.
	if (iter_is_iovec(i))
		cond_resched();
	return _copy_to_iter(page_kaddr(page, offset), bytes, i);
}

extern "C" size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	if (!page_copy_sane(page, offset, bytes))
		return 0;
	if (iov_iter_is_pipe(i) || iov_iter_is_discard(i)) {
		WARN_ON(1);
		return 0;
	}
	if (iter_is_iovec(i))
		cond_resched();
	return _copy_from_iter(page_kaddr(page, offset), bytes, i);
}

extern "C" size_t iov_iter_zero(size_t bytes, struct iov_iter *i)
{
	if (iov_iter_is_pipe(i))
		return pipe_zero(bytes, i);
	return iterate(
		i, bytes, true, [](char *base, size_t len, size_t) { return len - clear_user(base, len); },
		[](char *base, size_t len, size_t) {
			memset(base, 0, len);
			return len;
		},
		[](struct page *page, size_t pgoff, size_t len, size_t) {
			memset(page_kaddr(page, pgoff), 0, len);
			flush_dcache_run(page, pgoff, len);
			return len;
		});
}

/* The checksumming walk from the iterator into addr; *sum is joined per piece. */
static size_t csum_from_iter(void *addr, size_t bytes, __wsum *sum, struct iov_iter *i, bool advance)
{
	char *to = static_cast<char *>(addr);
	auto kernel = [&](const char *from, size_t len, size_t off) {
		*sum = csum_block_add(*sum, csum_partial_copy(from, to + off, static_cast<int>(len), 0), off);
		return len;
	};

	return iterate(
		i, bytes, advance,
		[&](char *base, size_t len, size_t off) {
			__wsum piece;
			if (!csum_copy_from_user_piece(base, to + off, len, &piece))
				return size_t{ 0 };	// the piece counts as not done
			*sum = csum_block_add(*sum, piece, off);
			return len;
		},
		kernel,
		[&](struct page *page, size_t pgoff, size_t len, size_t off) { return kernel(page_kaddr(page, pgoff), len, off); });
}

extern "C" size_t csum_and_copy_from_iter(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i)
{
	if (iov_iter_is_pipe(i) || iov_iter_is_discard(i)) {
		WARN_ON(1);
		return 0;
	}
	return csum_from_iter(addr, bytes, csum, i, true);
}

extern "C" bool csum_and_copy_from_iter_full(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i)
{
	if (iov_iter_is_pipe(i) || iov_iter_is_discard(i)) {
		WARN_ON(1);
		return false;
	}
	if (i->count < bytes)
		return false;
	__wsum sum = *csum;
	if (csum_from_iter(addr, bytes, &sum, i, false) < bytes)
		return false;
	*csum = sum;
	iov_iter_advance(i, bytes);
	return true;
}

extern "C" size_t csum_and_copy_to_iter(const void *addr, size_t bytes, __wsum *csum, struct iov_iter *i)
{
	const char *from = static_cast<const char *>(addr);
	__wsum sum = *csum;

	if (iov_iter_is_pipe(i) || iov_iter_is_discard(i)) {
		WARN_ON(1);
		return 0;
	}
	auto kernel = [&](char *to, size_t len, size_t off) {
		sum = csum_block_add(sum, csum_partial_copy(from + off, to, static_cast<int>(len), 0), off);
		return len;
	};
	size_t done = iterate(
		i, bytes, true,
		[&](char *base, size_t len, size_t off) {
			__wsum piece = csum_partial(from + off, static_cast<int>(len), 0);
			if (copyout(base, from + off, len))
				return size_t{ 0 };	// a short copy: the piece counts as not done
			sum = csum_block_add(sum, piece, off);
			return len;
		},
		kernel,
		[&](struct page *page, size_t pgoff, size_t len, size_t off) { return kernel(page_kaddr(page, pgoff), len, off); });
	*csum = sum;
	return done;
}

/* PENDING(uaccess): the hardened object-size check of the source. */
extern "C" size_t hash_and_copy_to_iter(const void *addr, size_t bytes, struct ahash_request *hash,
					struct iov_iter *i)
{
	size_t copied = _copy_to_iter(addr, bytes, i);

	hash->src = addr;
	hash->nbytes = static_cast<unsigned int>(copied);
	hash->result = nullptr;
	int err = hash->update(hash);
	// A digest that missed these bytes must not be kept: the copy is
	// undone, and the caller sees nothing copied.
	if (WARN_ON_ONCE(err)) {
		iov_iter_revert(i, copied);
		return 0;
	}
	return copied;
}

/* Page references. */

/*
 * The first non-empty page piece of at most maxsize bytes, cut at the end
 * of the page that holds its start: a piece may run on over the following
 * pages, and the caller gets only one of them.
 */
static ssize_t bvec_first_page(const struct iov_iter *i, struct page **pages, size_t maxsize, size_t *start)
{
	ssize_t res = 0;

	iterate_const(
		i, maxsize, [](char *, size_t len, size_t) { return len; }, [](char *, size_t len, size_t) { return len; },
		[&](struct page *page, size_t pgoff, size_t len, size_t) {
			*start = pgoff & ~PAGE_MASK;
			*pages = page + (pgoff >> PAGE_SHIFT);
			get_page(*pages);
			res = static_cast<ssize_t>(min(len, PAGE_SIZE - *start));
			return size_t{ 0 };	// one piece only
		});
	return res;
}

/* PENDING(vma): pinning user segments (get_user_pages_fast); until then they are refused. */
extern "C" ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned int maxpages,
				      size_t *start)
{
	maxsize = min(maxsize, i->count);
	if (iov_iter_is_pipe(i))
		return pipe_get_pages(i, pages, maxsize, maxpages, start);
	if (iov_iter_is_discard(i))
		return -EFAULT;
	if (!maxsize)
		return 0;
	if (iov_iter_is_bvec(i))
		return maxpages ? bvec_first_page(i, pages, maxsize, start) : 0;
	return -EFAULT;
}

/* PENDING(vma): as iov_iter_get_pages. */
extern "C" ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start)
{
	maxsize = min(maxsize, i->count);
	if (iov_iter_is_pipe(i))
		return pipe_get_pages_alloc(i, pages, maxsize, start);
	if (iov_iter_is_discard(i))
		return -EFAULT;
	if (!maxsize)
		return 0;
	if (!iov_iter_is_bvec(i)) {
		if (iter_is_iovec(i))
			*pages = nullptr;
		return -EFAULT;
	}
	struct page **p = static_cast<struct page **>(kvmalloc_array(1, sizeof(*p), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	ssize_t n = bvec_first_page(i, p, maxsize, start);
	if (n <= 0) {
		kvfree(p);
		return n;
	}
	*pages = p;
	return n;
}
