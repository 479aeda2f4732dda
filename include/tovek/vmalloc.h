/*
 * Kernel virtual areas: ranges of the vmalloc area handed out for
 * vmalloc, vmap, device mappings, per-CPU chunks and the kernel image's
 * own segments; and the page-table fill and clear routines behind them.
 */
#pragma once

#include <tovek/types.h>
#include <tovek/gfp_types.h>
#include <tovek/list.h>
#include <tovek/llist.h>
#include <tovek/rbtree_types.h>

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

#define MODULE_AREA_START 0xffff800000000000UL

/* What an allocation's descriptor and bookkeeping objects may do to find memory. */
#define GFP_RECLAIM_SUBSET                                                                    \
	(__GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN | __GFP_RETRY_MAYFAIL | \
	 __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC | __GFP_NOMEMALLOC | __GFP_ATOMIC)

/* The normal read-write, never-executed kernel mapping of vmalloc memory. */
#define KERNEL_RW_PROT prot_kernel(PROT_NORMAL)

struct page;
struct seq_buf;
struct notifier_block;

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

/* One busy, free or lazily freed range [va_start, va_end). */
struct vmap_area {
	unsigned long va_start;
	unsigned long va_end;
	struct rb_node rb_node;
	struct list_head list;
	union {
		/* Free: the largest block size in this node's subtree. */
		unsigned long subtree_max_size;
		/* Busy: the layer above's descriptor, or NULL. */
		struct vm_struct *vm;
		/* Lazily freed: the link on the purge list. */
		struct llist_node purge_list;
	};
};

/* The usable size of an area: its guard page is never mapped. */
static inline unsigned long get_vm_area_size(const struct vm_struct *area)
{
	return (area->flags & VM_AREA_NO_GUARD) ? area->size : area->size - (1UL << 16);
}

extern "C" {
/* Area layer. */
struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
				  unsigned long vend, int node, gfp_t gfp_mask);
void free_vmap_area(struct vmap_area *va);
void free_vmap_area_noflush(struct vmap_area *va);
struct vmap_area *find_vmap_area(unsigned long addr);
void purge_vmap_area_lazy(void);
int register_vmap_purge_notifier(struct notifier_block *nb);
int unregister_vmap_purge_notifier(struct notifier_block *nb);
void set_iounmap_nonlazy(void);
unsigned long vmalloc_nr_pages(void);
bool is_vmalloc_or_module_addr(const void *addr);
bool is_vmalloc_addr(const void *addr);

/* Descriptor layer. */
struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags,
				     unsigned long start, unsigned long end, int node,
				     gfp_t gfp_mask, const void *caller);
struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
				unsigned long end);
struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags,
				       unsigned long start, unsigned long end, const void *caller);
struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
/* An area of size bytes (plus a guard page unless VM_AREA_NO_GUARD), or NULL. */
struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
/* The area containing addr, or NULL. */
struct vm_struct *find_vm_area(const void *addr);
/* Detaches, unmaps and lazily frees the area containing addr; the descriptor stays the caller's. */
struct vm_struct *remove_vm_area(const void *addr);
void free_vm_area(struct vm_struct *area);

/* Early registration, before vmalloc_init. An overlap stops the kernel. */
void vm_area_add_early(struct vm_struct *vm);
void vm_area_register_early(struct vm_struct *vm, size_t align);
/* From here on areas are handed out, and early registration is over. */
void vmalloc_init(void);

/* Page tables of kernel ranges. */
int map_kernel_range_noflush(unsigned long addr, unsigned long size, u64 prot, struct page **pages);
int map_kernel_range(unsigned long addr, unsigned long size, u64 prot, struct page **pages);
/* Clears every entry of [addr, addr + size) in the kernel's tables; no TLB maintenance. */
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
/* The same, then the range is flushed from every CPU's TLB. */
void unmap_kernel_range(unsigned long addr, unsigned long size);
int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, u64 prot);

/* vmalloc and its family. */
void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
			   unsigned long end, gfp_t gfp_mask, u64 prot, unsigned long vm_flags,
			   int node, const void *caller);
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *vmalloc_32(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *vmalloc_user(unsigned long size);
void *__vmalloc(unsigned long size, gfp_t gfp_mask, u64 prot);
void *__vmalloc_node_flags_caller(unsigned long size, int node, gfp_t flags, const void *caller);
void vfree(const void *addr);
void vfree_atomic(const void *addr);
void vunmap(const void *addr);
void *vmap(struct page **pages, unsigned int count, unsigned long flags, u64 prot);
struct vm_struct *alloc_vm_area(size_t size, u64 **ptes);
struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
/* Copies between buf and vmalloc memory by address; the length, or 0 when no area was reached. */
long vread(char *buf, char *addr, unsigned long count);
long vwrite(char *buf, char *addr, unsigned long count);
bool vmalloc_dump_obj(void *object);
void vm_unmap_aliases(void);
void vmalloc_sync_mappings(void);
void vmalloc_sync_unmappings(void);

/*
 * The lines of the "vmallocinfo" report, appended to s: every busy area,
 * then every lazily freed area not yet purged.
 */
void vmallocinfo_show(struct seq_buf *s);

/* Per-CPU chunk areas: nr_vms ranges at fixed offsets from one common base. */
struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms,
				     size_t align);
void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms);
}
