/*
 * Short-lived mappings of physical ranges for start-up code, before (and
 * for a while after) the general mapping services exist: firmware tables
 * and device registers outside the memory mapped so far. A few fixmap
 * slots of a few pages each; every mapping is undone by address and size.
 */
#pragma once

#include <tovek/types.h>

/* The fixmap window is cut into this many mappings of this many pages. */
#define FIX_BTMAPS_SLOTS 7
#define NR_FIX_BTMAPS_PER_SLOT 4

extern "C" {
/* Set by the early option "early_ioremap_debug": every map and unmap warns. */
extern int early_ioremap_debug;

/* Records each slot's virtual address; called once the fixmap exists. */
void early_ioremap_setup(void);

/* A mapping of device memory, normal memory, or normal memory read-only; NULL on misuse. */
void *early_ioremap(phys_addr_t phys_addr, unsigned long size);
void *early_memremap(phys_addr_t phys_addr, unsigned long size);
void *early_memremap_ro(phys_addr_t phys_addr, unsigned long size);
/* The protection a memory mapping of the range gets. */
u64 early_memremap_pgprot_adjust(phys_addr_t phys_addr, unsigned long size, u64 prot);

/* Undoes one of the mappings above; size must be the one it was made with. */
void early_iounmap(void *addr, unsigned long size);
void early_memunmap(void *addr, unsigned long size);

/* Copies size bytes from physical address src through temporary mappings. */
void copy_from_early_mem(void *dest, phys_addr_t src, unsigned long size);

/* The architecture's page tables are complete. */
void early_ioremap_reset(void);
void early_ioremap_shutdown(void);

/* Reports the slots still in use; 1 if any, else 0. */
int check_early_ioremap_leak(void);
}
