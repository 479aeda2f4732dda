/* The segment record of vectored I/O, as user space passes its arrays. */
#pragma once

#include <tovek/types.h>

struct iovec {
	void *iov_base;
	size_t iov_len;
};

static_assert(sizeof(struct iovec) == 16);

/* Segments a caller keeps on its stack before it must allocate. */
#define UIO_FASTIOV 8
/* The most segments one vector may hold. */
#define UIO_MAXIOV 1024
