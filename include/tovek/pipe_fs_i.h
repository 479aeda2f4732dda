/*
 * A pipe's ring of page buffers and the operations on one buffer.
 * PENDING(vfs): the pipe itself (its file operations, waiting readers
 * and writers, sizing); for now only the ring that pipe-backed I/O
 * iterators fill.
 */
#pragma once

#include <tovek/mutex.h>
#include <tovek/types.h>

struct page;
struct pipe_inode_info;

struct pipe_buffer {
	struct page *page;
	unsigned int offset;	// start of the data in the page
	unsigned int len;	// bytes of data
	const struct pipe_buf_operations *ops;
	unsigned int flags;
	unsigned long private_;
};

struct pipe_buf_operations {
	int can_merge;	// later writes may be appended to the buffer's page
	int (*confirm)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	void (*release)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	int (*steal)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	bool (*get)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
};

/*
 * The used buffers are curbuf .. curbuf + nrbufs - 1, modulo buffers (a
 * power of two). Whoever moves data in or out holds mutex for the whole
 * operation; the ring's fields are not marked as guarded because the
 * generic iterator calls that reach them cannot name the pipe's mutex.
 */
struct pipe_inode_info {
	struct mutex mutex;
	unsigned int nrbufs;
	unsigned int curbuf;
	unsigned int buffers;
	struct pipe_buffer *bufs;
};

extern "C" {
/* Pages a pipe allocated itself, and references to someone else's pages. */
extern const struct pipe_buf_operations default_pipe_buf_ops;
extern const struct pipe_buf_operations page_cache_pipe_buf_ops;
}

/* Clears the buffer's ops before releasing it, so a released buffer is never used twice. */
static inline void pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	const struct pipe_buf_operations *ops = buf->ops;

	buf->ops = nullptr;
	ops->release(pipe, buf);
}
