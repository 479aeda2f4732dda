/*
 * What the generic iterator operations hand to the pipe kind. The caller
 * holds the pipe's mutex for the whole operation.
 */
#pragma once

#include <tovek/uio.h>

size_t copy_pipe_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t pipe_zero(size_t bytes, struct iov_iter *i);
size_t copy_page_to_iter_pipe(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
void pipe_advance(struct iov_iter *i, size_t size);
/* After count has grown by unroll. */
void pipe_revert(struct iov_iter *i, size_t unroll);
unsigned long pipe_alignment(const struct iov_iter *i);
int pipe_npages(const struct iov_iter *i, int maxpages);
ssize_t pipe_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned int maxpages,
		       size_t *start);
ssize_t pipe_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start);
