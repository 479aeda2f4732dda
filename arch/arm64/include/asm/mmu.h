/* The architecture's part of an address space. */
#pragma once

#include <tovek/atomic.h>

typedef struct {
	/* Generation above asid_bits, the ASID below; 0 until the first switch. */
	atomic64_t id;
	void *vdso;
	unsigned long flags;
	/* CPUs that have this address space installed, not lazily. */
	atomic_t nr_active_mm;
} mm_context_t;

/* The ASID part of a context id. */
#define ASID(mm) (atomic64_read(&(mm)->context.id) & 0xffff)
