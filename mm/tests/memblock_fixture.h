/*
 * A private boot-memory state for one test: the global memblock is
 * swapped for empty lists of the static sizes, and everything is put
 * back when the fixture goes out of scope. One at a time.
 *
 * scoped_memblock m(size) first takes size bytes (rounded up to pages)
 * from the real boot memory and makes them the private state's only
 * memory, so that the private state can hand out memory the kernel may
 * write; m.ok() says whether the real allocation worked and
 * m.real_base() where the range lies. The range goes back at scope end.
 * Once boot memory has been handed to the page allocator, the lent range
 * comes from the page allocator instead (below the DMA32 limit), since
 * memblock's free ranges then belong to it.
 */
#pragma once

#include <tovek/gfp.h>
#include <tovek/memblock.h>
#include <tovek/mm.h>
#include <tovek/string.h>
#include <asm/memory.h>

#include "../slab_common.h"

class scoped_memblock {
public:
	scoped_memblock() { enter(); }

	explicit scoped_memblock(phys_addr_t real_size)
	{
		real_size_ = PAGE_ALIGN(real_size);
		if (real_size_ && totalram_pages()) {
			lent_ = alloc_pages(GFP_KERNEL | __GFP_DMA32 | __GFP_NOWARN, get_order(real_size_));
			if (lent_)
				real_base_ = page_to_phys(lent_);
		} else if (real_size_) {
			real_base_ = memblock_alloc_range_nid(real_size_, PAGE_SIZE, 0,
							      MEMBLOCK_ALLOC_ACCESSIBLE,
							      NUMA_NO_NODE, MEMBLOCK_NONE);
		}
		enter();
		if (real_base_)
			memblock_add(real_base_, real_size_);
	}

	~scoped_memblock()
	{
		memblock = saved_;
		slab_state = saved_slab_state_;
		memblock_handed_over = saved_handed_over_;
		memblock_can_resize = saved_resize_;
		system_has_some_mirror = saved_mirror_;
		movable_node_enabled = saved_movable_;
		if (lent_)
			__free_pages(lent_, get_order(real_size_));
		else if (real_base_)
			memblock_free(real_base_, real_size_);
	}

	bool ok() const { return real_base_ != 0 || real_size_ == 0; }
	phys_addr_t real_base() const { return real_base_; }
	phys_addr_t real_size() const { return real_size_; }

	scoped_memblock(const scoped_memblock &) = delete;
	scoped_memblock &operator=(const scoped_memblock &) = delete;

private:
	void enter()
	{
		saved_ = memblock;
		// The lists are the boot lists: they grow in boot memory, not from kmalloc.
		saved_slab_state_ = slab_state;
		if (slab_state > PARTIAL)
			slab_state = PARTIAL;
		// The private lists own their memory: allocating from them is fine.
		saved_handed_over_ = memblock_handed_over;
		memblock_handed_over = false;
		saved_resize_ = memblock_can_resize;
		saved_mirror_ = system_has_some_mirror;
		saved_movable_ = movable_node_enabled;
		memset(memory_, 0, sizeof(memory_));
		memset(reserved_, 0, sizeof(reserved_));
		memory_[0].nid = MAX_NUMNODES;
		reserved_[0].nid = MAX_NUMNODES;
		memblock.bottom_up = false;
		memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
		memblock.memory = { 1, INIT_MEMBLOCK_REGIONS, 0, memory_, "memory" };
		memblock.reserved = { 1, INIT_MEMBLOCK_RESERVED_REGIONS, 0, reserved_, "reserved" };
		memblock_can_resize = 0;
		system_has_some_mirror = false;
		movable_node_enabled = false;
	}

	struct memblock saved_;
	enum slab_state saved_slab_state_;
	int saved_resize_;
	bool saved_handed_over_;
	bool saved_mirror_;
	bool saved_movable_;
	phys_addr_t real_base_ = 0;
	phys_addr_t real_size_ = 0;
	struct page *lent_ = nullptr;
	static inline struct memblock_region memory_[INIT_MEMBLOCK_REGIONS];
	static inline struct memblock_region reserved_[INIT_MEMBLOCK_RESERVED_REGIONS];
};
