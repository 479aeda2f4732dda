/*
 * ID allocators.
 *
 * The IDR maps small integer IDs to pointers: a radix tree flagged as an
 * IDR whose tag 0 marks free indices. Its users serialise changes; lookups
 * may run under RCU.
 *
 * The IDA hands out IDs without pointers: one bit per ID in 1,024-bit
 * leaves of an allocating XArray, small leaves kept as value entries. It
 * takes its own lock with interrupts disabled.
 */
#pragma once

#include <tovek/gfp_types.h>
#include <tovek/radix-tree.h>
#include <tovek/xarray.h>

struct idr {
	struct xarray idr_rt;
	unsigned int idr_base;  // the smallest ID: ID = tree index + idr_base
	unsigned int idr_next;  // where the next cyclic allocation starts
};

/* An IDR root: the IDR flag and the free summary (everything is free). */
#define IDR_RT_MARKER (ROOT_IS_IDR | XA_FLAGS_MARK(IDR_FREE))

#define IDR_INIT_BASE(name, base) { RADIX_TREE_INIT(name.idr_rt, IDR_RT_MARKER), (base), 0 }
#define IDR_INIT(name) IDR_INIT_BASE(name, 0)
#define DEFINE_IDR(name) struct idr name = IDR_INIT(name)

/* Two paths of the 6 levels that 31-bit IDs need, sharing their root. */
#define IDR_MAX_PATH 6
#define IDR_PRELOAD_SIZE (IDR_MAX_PATH * 2 - 1)
static_assert(IDR_PRELOAD_SIZE == 11);

static inline void idr_init_base(struct idr *idr, unsigned int base)
{
	INIT_RADIX_TREE(&idr->idr_rt, IDR_RT_MARKER);
	idr->idr_base = base;
	idr->idr_next = 0;
}

static inline void idr_init(struct idr *idr)
{
	idr_init_base(idr, 0);
}

extern "C" {
[[nodiscard]] int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
[[nodiscard]] int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp);
[[nodiscard]] int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
void *idr_find(const struct idr *idr, unsigned long id);
void *idr_remove(struct idr *idr, unsigned long id);
void *idr_replace(struct idr *idr, void *ptr, unsigned long id);
int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next_ul(struct idr *idr, unsigned long *nextid);
void *idr_get_next(struct idr *idr, int *nextid);
void idr_destroy(struct idr *idr);
/* Fills this CPU's node reserve so that an allocation under a lock can use a non-sleeping gfp. */
void idr_preload(gfp_t gfp_mask);
}

/* Ends the section a preload opened; kernel code is not preempted, so there is nothing to undo. */
static inline void idr_preload_end(void)
{
}

/* IDs per IDA leaf, and how many of them a value entry holds. */
#define IDA_BITMAP_LONGS 16
#define IDA_BITMAP_BITS (IDA_BITMAP_LONGS * 64)
#define BITS_PER_XA_VALUE 63

struct ida_bitmap {
	unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(struct ida_bitmap) == 128);

struct ida {
	struct xarray xa;
};

/* Locked with interrupts disabled, tracking free leaves, everything free. */
#define IDA_INIT_FLAGS (XA_LOCK_IRQ | XA_FLAGS_ALLOC)
static_assert(IDA_INIT_FLAGS == 0x800005);

#define IDA_INIT(name) { XARRAY_INIT(name.xa, IDA_INIT_FLAGS) }
#define DEFINE_IDA(name) struct ida name = IDA_INIT(name)

static inline void ida_init(struct ida *ida)
{
	spin_lock_init(&ida->xa.xa_lock);
	ida->xa.xa_flags = IDA_INIT_FLAGS;
	ida->xa.xa_head = nullptr;
	ida->xa.xarray_size_qv = 0;
}

extern "C" {
[[nodiscard]] int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp);
void ida_free(struct ida *ida, unsigned int id);
void ida_destroy(struct ida *ida);
}
