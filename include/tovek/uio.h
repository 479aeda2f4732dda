/*
 * I/O iterators: the data of one request as a run of memory segments
 * (user, kernel-virtual, page, the buffer ring of a pipe, or a sink that
 * discards) and a cursor into them, so that code moving data need not
 * know where it lives. An iterator never owns its segment array.
 */
#pragma once

#include <tovek/checksum.h>
#include <tovek/gfp_types.h>
#include <tovek/types.h>
#include <uapi/tovek/uio.h>

struct page;
struct pipe_inode_info;

/* Direction: READ fills the iterator (it is the destination), WRITE drains it. */
#define READ 0
#define WRITE 1

enum iter_type {
	ITER_IOVEC = 4,
	ITER_KVEC = 8,
	ITER_BVEC = 16,
	ITER_PIPE = 32,
	ITER_DISCARD = 64,
};

/* Flags beside the kind: page users that hold no references; pinning must not fault. */
#define ITER_BVEC_FLAG_NO_REF 2
#define ITER_IOVEC_FLAG_NOFAULT 128

struct kvec {
	void *iov_base;
	size_t iov_len;
};

/* A run in the linear map from bv_offset past bv_page; it may go on into the next pages. */
struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};

static_assert(sizeof(struct kvec) == 16 && sizeof(struct bio_vec) == 16);

struct iov_iter {
	unsigned int type;
	size_t iov_offset;	// into the current segment; for a pipe, into the page at idx
	size_t count;		// bytes left in the request
	union {
		const struct iovec *iov;
		const struct kvec *kvec;
		const struct bio_vec *bvec;
		struct pipe_inode_info *pipe;
	};
	union {
		unsigned long nr_segs;	// segments left, the current one included
		struct {
			int idx;	// the pipe buffer written at
			int start_idx;	// idx when set up: reverts stop there
		};
	};
};

/* The largest single request: the largest int aligned down to a 64 KiB page. */
#define MAX_RW_COUNT 0x7fff0000UL

static inline unsigned int iov_iter_type(const struct iov_iter *i)
{
	return i->type & ~(WRITE | ITER_BVEC_FLAG_NO_REF | ITER_IOVEC_FLAG_NOFAULT);
}

static inline bool iter_is_iovec(const struct iov_iter *i)
{
	return iov_iter_type(i) == ITER_IOVEC;
}

static inline bool iov_iter_is_kvec(const struct iov_iter *i)
{
	return iov_iter_type(i) == ITER_KVEC;
}

static inline bool iov_iter_is_bvec(const struct iov_iter *i)
{
	return iov_iter_type(i) == ITER_BVEC;
}

static inline bool iov_iter_is_pipe(const struct iov_iter *i)
{
	return iov_iter_type(i) == ITER_PIPE;
}

static inline bool iov_iter_is_discard(const struct iov_iter *i)
{
	return iov_iter_type(i) == ITER_DISCARD;
}

static inline unsigned int iov_iter_rw(const struct iov_iter *i)
{
	return i->type & (READ | WRITE);
}

static inline size_t iov_iter_count(const struct iov_iter *i)
{
	return i->count;
}

/*
 * PENDING(crypto): the asynchronous hash API. Until it exists a request
 * is the least that copy-and-hash needs: the bytes to consume (a plain
 * buffer in place of a scatterlist) and the transform's update, which
 * consumes nbytes of src and returns 0 or an error.
 */
struct ahash_request {
	unsigned int nbytes;
	const void *src;
	u8 *result;
	int (*update)(struct ahash_request *req);
	void *priv;	// the update's own state
};

extern "C" {
/* Set-up. */
void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
		   unsigned long nr_segs, size_t count);
void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
		   unsigned long nr_segs, size_t count);
void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec,
		   unsigned long nr_segs, size_t count);
void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count);
void iov_iter_pipe(struct iov_iter *i, unsigned int direction, struct pipe_inode_info *pipe,
		   size_t count);
[[nodiscard]] int import_single_range(int rw, void *buf, size_t len, struct iovec *iov,
				      struct iov_iter *i);
[[nodiscard]] ssize_t import_iovec(int type, const struct iovec *uvector, unsigned int nr_segs,
				   unsigned int fast_segs, struct iovec **iov, struct iov_iter *i);
/*
 * Copies a user segment array into fast_pointer (fast_segs entries) or a
 * new allocation, and checks it: more than UIO_MAXIOV segments or a
 * negative length is -EINVAL, an unreadable array -EFAULT, and so is a
 * range beyond the address limit unless type is negative; the total is
 * capped at MAX_RW_COUNT by shortening segments. Returns the total;
 * *ret_pointer is always set, to the array used.
 * PENDING(vfs): moves beside the vectored read and write calls.
 */
[[nodiscard]] ssize_t rw_copy_check_uvector(int type, const struct iovec *uvector,
					    unsigned long nr_segs, unsigned long fast_segs,
					    struct iovec *fast_pointer, struct iovec **ret_pointer);
const void *dup_iter(struct iov_iter *new_iter, struct iov_iter *old, gfp_t flags);

/* The cursor. */
void iov_iter_advance(struct iov_iter *i, size_t size);
void iov_iter_revert(struct iov_iter *i, size_t unroll);
size_t iov_iter_single_seg_count(const struct iov_iter *i);

/* Queries. */
unsigned long iov_iter_alignment(const struct iov_iter *i);
unsigned long iov_iter_gap_alignment(const struct iov_iter *i);
int iov_iter_npages(const struct iov_iter *i, int maxpages);
int iov_iter_for_each_range(struct iov_iter *i, size_t bytes, int (*f)(struct kvec *vec, void *context),
			    void *context);
size_t fault_in_iov_iter_readable(const struct iov_iter *i, size_t size);
size_t fault_in_iov_iter_writeable(const struct iov_iter *i, size_t size);

/* Copies: each returns the bytes done (the _full forms all or nothing). */
size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
bool _copy_from_iter_full(void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i);
bool _copy_from_iter_full_nocache(void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter_flushcache(void *addr, size_t bytes, struct iov_iter *i);
size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset,
				      size_t bytes);
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t iov_iter_zero(size_t bytes, struct iov_iter *i);
size_t csum_and_copy_from_iter(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i);
bool csum_and_copy_from_iter_full(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i);
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, __wsum *csum, struct iov_iter *i);
size_t hash_and_copy_to_iter(const void *addr, size_t bytes, struct ahash_request *hash,
			     struct iov_iter *i);

/* Page references: the cursor does not move. */
ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned int maxpages,
			   size_t *start);
ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start);
}
