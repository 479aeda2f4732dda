/*
 * Kernel virtual areas: ranges of the vmalloc area handed out for device
 * mappings and the kernel image's own segments.
 */
#pragma once

#include <tovek/types.h>

#define VM_AREA_IOREMAP 0x1UL
#define VM_AREA_VMALLOC 0x2UL
#define VM_AREA_VMAP 0x4UL
#define VM_AREA_USER 0x8UL
#define VM_AREA_DMA_COHERENT 0x10UL
#define VM_AREA_UNINIT 0x20UL
#define VM_AREA_NO_GUARD 0x40UL
#define VM_AREA_RESET_PERMS 0x100UL
#define VM_AREA_OWN_PAGES 0x200UL

/* Device mappings are aligned by their size, up to 512 MB. */
#define IOREMAP_ALIGN_MAX_ORDER 29

struct page;

struct vm_struct {
	struct vm_struct *next;
	void *addr;
	/* The whole size, the guard page included. */
	unsigned long size;
	unsigned long flags;
	struct page **pages;
	unsigned int nr_pages;
	phys_addr_t phys_addr;
	const void *caller;
};

extern "C" {
/* Registers a caller-filled area before vmalloc_init; an overlap stops the kernel. */
void vm_area_add_early(struct vm_struct *vm);
/* From here on areas are handed out, and early registration is over. */
void vmalloc_init(void);
/* An area of size bytes (plus a guard page unless VM_AREA_NO_GUARD), or NULL. */
struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
/* The area containing addr, or NULL. */
struct vm_struct *find_vm_area(const void *addr);
/* Unlinks and unmaps the area containing addr; the descriptor stays the caller's. */
struct vm_struct *remove_vm_area(const void *addr);
void free_vm_area(struct vm_struct *area);
void vunmap(const void *addr);
void vm_unmap_aliases(void);
int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, u64 prot);
/* Clears every entry of [addr, addr + size) in the kernel's tables; no TLB maintenance. */
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
/* The same, then the range is flushed from every CPU's TLB. */
void unmap_kernel_range(unsigned long addr, unsigned long size);
}
