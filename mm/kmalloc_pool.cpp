/*
 * kmalloc before the slab allocator.
 * PENDING: the slab allocator and its size classes. Until they exist,
 * objects are carved in order from a fixed pool inside the image; kfree
 * gives memory back only from the top: freeing the most recent object
 * also takes back the freed ones just below it, so nested allocate/free
 * sequences reuse the pool. Running out returns NULL as any allocator
 * may. Only the boot CPU runs, but interrupts may allocate, so the pool
 * is guarded with interrupts off.
 */
#include <tovek/slab.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>

namespace {

/* The header sits just before the object and keeps it cache-line aligned. */
struct pool_header {
	size_t size;  // bytes the caller asked for
	size_t span;  // bytes taken from the pool, header included
	size_t prev_span;  // span of the object just below, 0 for the first
	unsigned long caller;
	unsigned long magic;
};
static_assert(sizeof(pool_header) <= ARCH_KMALLOC_MINALIGN, "header fits in front of the object");

constexpr unsigned long live_magic = 0x6b6d616c6c6f6321UL;
constexpr unsigned long freed_magic = 0x6b667265656421UL;
constexpr size_t pool_size = 2 * 1024 * 1024;

alignas(ARCH_KMALLOC_MINALIGN) unsigned char pool[pool_size];
size_t pool_used;
size_t top_span;  // span of the object at the top, 0 when the pool is empty
DEFINE_RAW_SPINLOCK(pool_lock);

pool_header *header_of(const void *objp)
{
	return reinterpret_cast<pool_header *>(
		const_cast<unsigned char *>(static_cast<const unsigned char *>(objp)) - ARCH_KMALLOC_MINALIGN);
}

bool in_pool(const void *p)
{
	auto a = reinterpret_cast<uintptr_t>(p);
	auto base = reinterpret_cast<uintptr_t>(pool);
	return a >= base + ARCH_KMALLOC_MINALIGN && a < base + pool_size;
}

} // namespace

extern "C" void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller)
{
	if (!size)
		return ZERO_SIZE_PTR;
	size_t span;
	if (__builtin_add_overflow(size, 2 * ARCH_KMALLOC_MINALIGN - 1, &span))
		return nullptr;
	span &= ~static_cast<size_t>(ARCH_KMALLOC_MINALIGN - 1);

	unsigned char *obj = nullptr;
	{
		unsigned long irqflags;
		raw_spin_lock_irqsave(&pool_lock, irqflags);
		if (span <= pool_size - pool_used) {
			auto *h = reinterpret_cast<pool_header *>(pool + pool_used);
			*h = {size, span, top_span, caller, live_magic};
			obj = pool + pool_used + ARCH_KMALLOC_MINALIGN;
			pool_used += span;
			top_span = span;
		}
		raw_spin_unlock_irqrestore(&pool_lock, irqflags);
	}
	// All of what ksize reports: a caller may grow into it and expect zeroes.
	if (obj && (flags & __GFP_ZERO))
		memset(obj, 0, span - ARCH_KMALLOC_MINALIGN);
	return obj;
}

extern "C" void *__kmalloc(size_t size, gfp_t flags)
{
	return __kmalloc_track_caller(size, flags, reinterpret_cast<unsigned long>(__builtin_return_address(0)));
}

extern "C" void *__kmalloc_node(size_t size, gfp_t flags, int)
{
	return __kmalloc_track_caller(size, flags, reinterpret_cast<unsigned long>(__builtin_return_address(0)));
}

extern "C" void kfree(const void *objp)
{
	if (ZERO_OR_NULL_PTR(objp))
		return;
	pool_header *h = header_of(objp);
	// Freeing something this allocator never handed out corrupts memory later.
	BUG_ON(!in_pool(objp) || h->magic != live_magic);

	unsigned long irqflags;
	raw_spin_lock_irqsave(&pool_lock, irqflags);
	h->magic = freed_magic;
	// Only the top can be taken back; with it go the freed objects below.
	if (reinterpret_cast<unsigned char *>(h) + h->span == pool + pool_used) {
		while (pool_used && h->magic == freed_magic) {
			pool_used -= h->span;
			top_span = h->prev_span;
			h = reinterpret_cast<pool_header *>(pool + pool_used - top_span);
		}
	}
	raw_spin_unlock_irqrestore(&pool_lock, irqflags);
}

extern "C" size_t ksize(const void *objp)
{
	if (ZERO_OR_NULL_PTR(objp))
		return 0;
	pool_header *h = header_of(objp);
	BUG_ON(!in_pool(objp) || h->magic != live_magic);
	return h->span - ARCH_KMALLOC_MINALIGN;
}
