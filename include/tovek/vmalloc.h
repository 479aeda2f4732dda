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
void vm_area_add_early(struct vm_struct *vm);
struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
struct vm_struct *find_vm_area(const void *addr);
struct vm_struct *remove_vm_area(const void *addr);
void free_vm_area(struct vm_struct *area);
void vunmap(const void *addr);
void vm_unmap_aliases(void);
int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, u64 prot);
void unmap_kernel_range(unsigned long addr, unsigned long size);
}
