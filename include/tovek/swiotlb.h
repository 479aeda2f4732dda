/*
 * Software IO TLB: a pool of low memory through which DMA to memory a
 * device cannot reach is bounced. Boot sets up one default pool.
 */
#pragma once

#include <tovek/spinlock.h>
#include <tovek/types.h>

/* Slots of 2 KB; a mapping never crosses a segment of 128 slots. */
#define IO_TLB_SHIFT 11
#define IO_TLB_SIZE (1UL << IO_TLB_SHIFT)
#define IO_TLB_SEGSIZE 128
#define IO_TLB_DEFAULT_SIZE (64UL << 20)
/* The smallest pool the boot set-up settles for: 1 MB. */
#define IO_TLB_MIN_SLABS ((1UL << 20) >> IO_TLB_SHIFT)

/* swiotlb_init flags: print the pool once it is set up. */
#define SWIOTLB_VERBOSE (1 << 0)

struct dentry;

struct io_tlb_slot {
	phys_addr_t orig_addr; // all ones when free
	size_t alloc_size;
	unsigned short list;
	unsigned short pad_slots;
};

/* An independently locked share of the slots. */
struct io_tlb_area {
	unsigned long used;
	unsigned int index;
	spinlock_t lock;
};

struct io_tlb_mem {
	phys_addr_t start;
	phys_addr_t end; // one past the last byte
	void *vaddr;
	unsigned long nslabs; // 0: no pool
	struct dentry *debugfs;
	bool force_bounce;
	unsigned int nareas;
	unsigned int area_nslabs;
	struct io_tlb_area *areas;
	struct io_tlb_slot *slots;
};

extern "C" {
extern struct io_tlb_mem io_tlb_default_mem;
extern unsigned long default_nslabs;
extern unsigned long default_nareas;
extern bool swiotlb_force_bounce;
extern bool swiotlb_force_disable;

/* Sets up the default pool when addressing is limited or bouncing is forced. */
void swiotlb_init(bool addressing_limit, unsigned int flags);
void swiotlb_init_remap(bool addressing_limit, unsigned int flags);
void swiotlb_adjust_nareas(unsigned int nareas);
void swiotlb_print_info(void);
}

/* The "swiotlb=[slots][,areas][,force|noforce]" option's handler. */
int setup_io_tlb_npages(char *str);
