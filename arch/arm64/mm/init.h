/*
 * The steps of the boot memory set-up that work on the boot-memory lists
 * alone, so that they can be run on a private set of lists.
 */
#pragma once

#include <tovek/types.h>

/* The linear map starts on a 1 GB boundary of physical memory. */
#define MEMSTART_ALIGN (1ULL << 30)

/*
 * Drops memory the linear map of region_size bytes cannot cover and
 * returns where the map starts; memory ending below image_end is kept.
 */
phys_addr_t fit_linear_region(phys_addr_t region_size, phys_addr_t image_end);

/* Cuts memory to limit bytes, then puts the image [image_start, image_end) back. */
void apply_memory_limit(phys_addr_t limit, phys_addr_t image_start, phys_addr_t image_end);

/*
 * Whether the initrd (initrd_start/initrd_end, physical, end above start)
 * may be used: rounded out to pages it must lie in the memory of the
 * lists and must not overlap the image [image_start, image_end). A
 * refusal is logged. Run before "mem=" cuts memory.
 */
bool initrd_placement_ok(phys_addr_t image_start, phys_addr_t image_end);

/*
 * Whether the initrd (initrd_start/initrd_end, physical) rounded out to
 * pages lies inside the linear region; if so it is made plain memory
 * again and reserved.
 */
bool keep_initrd_mapped(phys_addr_t region_size);

/* memstart lowered by a seed-chosen number of GB of the unused linear region. */
phys_addr_t randomise_memstart(phys_addr_t memstart, u16 seed, phys_addr_t region_size);

/* The end of the 32-bit DMA zone for the memory in the lists. */
phys_addr_t dma32_phys_limit(void);

/*
 * Reserves the crash kernel that cmdline asks for below dma32_limit (or
 * anywhere, with a low part below it), recording it in crashk_res and
 * crashk_low_res and in the I/O memory resource tree.
 */
void reserve_crashkernel(const char *cmdline, phys_addr_t dma32_limit);

/*
 * The limit "mem=" gives: a number with an optional K, M, G, T, P or E
 * suffix, rounded down to a page. -EINVAL, and *limit untouched, for
 * anything else, for a size that does not fit 64 bits and for one below
 * a page.
 */
int parse_memory_limit(const char *p, phys_addr_t *limit);

/* The handlers of the options "mem", "initrd" and "keepinitrd". */
int early_mem(char *p);
int early_initrd(char *p);
int keepinitrd_setup(char *unused);

extern "C" {
/* Set by "keepinitrd": free_initrd_mem leaves the initrd where it is. */
extern int keep_initrd;
}
