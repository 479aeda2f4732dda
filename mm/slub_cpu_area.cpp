/*
 * The per-CPU structures of slab caches.
 * PENDING: the per-CPU allocator. Until it exists each cache gets one
 * kmem_cache_cpu, shared by every CPU, carved from whole pages that are
 * kept for reuse; the slab caches cannot serve them, as every cache
 * needs one before it can allocate.
 */
#include "slub.h"

#include <tovek/gfp.h>
#include <tovek/mm.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>

namespace {

union cpu_slot {
	struct kmem_cache_cpu c;
	union cpu_slot *next_free;
};
static_assert(sizeof(cpu_slot) % 16 == 0, "slots keep the (freelist, tid) pair aligned");

union cpu_slot *free_slots;
DEFINE_RAW_SPINLOCK(cpu_slots_lock);

/* Carves a new page into slots; false when the page allocator has none. */
bool refill_slots(void)
{
	void *page = reinterpret_cast<void *>(__get_free_pages(GFP_NOWAIT | __GFP_NOWARN, 0));
	if (!page)
		return false;
	auto *slots = static_cast<union cpu_slot *>(page);
	for (size_t i = 0; i < PAGE_SIZE / sizeof(cpu_slot); i++) {
		slots[i].next_free = free_slots;
		free_slots = &slots[i];
	}
	return true;
}

} // namespace

struct kmem_cache_cpu *alloc_kmem_cache_cpus(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&cpu_slots_lock, flags);
	union cpu_slot *slot = free_slots;
	if (!slot && refill_slots())
		slot = free_slots;
	if (slot)
		free_slots = slot->next_free;
	raw_spin_unlock_irqrestore(&cpu_slots_lock, flags);
	if (!slot)
		return nullptr;
	memset(slot, 0, sizeof(*slot));
	return &slot->c;
}

void free_kmem_cache_cpus(struct kmem_cache_cpu *c)
{
	if (!c)
		return;
	auto *slot = reinterpret_cast<union cpu_slot *>(c);
	unsigned long flags;
	raw_spin_lock_irqsave(&cpu_slots_lock, flags);
	slot->next_free = free_slots;
	free_slots = slot;
	raw_spin_unlock_irqrestore(&cpu_slots_lock, flags);
}
