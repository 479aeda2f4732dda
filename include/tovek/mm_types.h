/*
 * Address spaces, their regions and page descriptors: the records every
 * part of the memory code and the architecture share.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/list.h>
#include <tovek/mm_types_task.h>
#include <tovek/page_struct.h>
#include <tovek/rbtree_types.h>
#include <tovek/rwsem.h>
#include <tovek/seqlock.h>
#include <tovek/spinlock_types.h>
#include <tovek/threads.h>
#include <tovek/types.h>
#include <tovek/workqueue.h>
#include <asm/mmu.h>

struct kmem_cache;
struct anon_vma;
struct core_state;
struct file;
struct kioctx_table;
struct mempolicy;
struct mmu_notifier_subscriptions;
struct task_struct;
struct tovek_binfmt;
struct user_namespace;
struct userfaultfd_ctx;
struct vm_area_struct;
struct vm_operations_struct;
struct xol_area;

typedef u64 pgdval_t;

struct mm_rss_stat {
	atomic_long_t count[NR_MM_COUNTERS];
};

/* The execute-out-of-line area of uprobes. */
struct uprobes_state {
	struct xol_area *xol_area;
};

/* The auxiliary vector's slots, kept whole for procfs. */
#define AT_VECTOR_SIZE 46

/*
 * What follows the CPU bitmap in every address space: kept apart so that
 * only this part is ever copied to or from user space.
 */
struct mm_struct_qv {
	unsigned long saved_auxv[AT_VECTOR_SIZE];
};
static_assert(sizeof(struct mm_struct_qv) == 368);

struct mm_struct {
	/* The regions, in address order and as a tree by address. */
	struct vm_area_struct *mmap __guarded_by(mmap_lock);
	struct rb_root mm_rb __guarded_by(mmap_lock);
	u64 vmacache_seqnum;
	unsigned long (*get_unmapped_area)(struct file *filp, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags);
	unsigned long mmap_base, mmap_legacy_base, task_size, highest_vm_end;
	pgdval_t *pgd;
	/* Tasks and short-term holders of the address space. */
	atomic_t mm_users;
	/* References to the record itself; all users together hold one. */
	atomic_t mm_count;
	atomic_long_t pgtables_bytes;
	int map_count __guarded_by(mmap_lock);
	/* Serialises page-table population and some counters. */
	spinlock_t page_table_lock;
	struct rw_semaphore mmap_lock;
	/* Link in the list of address spaces with swapped pages (mmlist_lock). */
	struct list_head mmlist;
	unsigned long hiwater_rss, hiwater_vm;
	unsigned long total_vm, locked_vm;
	atomic64_t pinned_vm;
	unsigned long data_vm, exec_vm, stack_vm;
	unsigned long def_flags;
	spinlock_t arg_lock;
	unsigned long start_code, end_code, start_data, end_data;
	unsigned long start_brk, brk, start_stack;
	unsigned long arg_start __guarded_by(arg_lock), arg_end __guarded_by(arg_lock);
	unsigned long env_start __guarded_by(arg_lock), env_end __guarded_by(arg_lock);
	/* The live auxiliary vector is in the extension (mm_qv). */
	unsigned long qv_reserved_saved_auxv[AT_VECTOR_SIZE];
	struct mm_rss_stat rss_stat;
	struct tovek_binfmt *binfmt;
	mm_context_t context;
	/* MMF_* bits. */
	unsigned long flags;
	struct core_state *core_state;
	/* Which membarrier commands this address space registered for. */
	atomic_t membarrier_state;
	spinlock_t ioctx_lock;
	struct kioctx_table *ioctx_table;
	/* The task that stands for the address space in memory-cgroup charging. */
	struct task_struct *owner;
	/* Counted. */
	struct user_namespace *user_ns;
	/* The executable; read under RCU, counted. */
	struct file *exe_file;
	struct mmu_notifier_subscriptions *notifier_subscriptions;
	/* Page tables deposited for huge PMDs. */
	struct page *pmd_huge_pte;
	unsigned long numa_next_scan, numa_scan_offset;
	int numa_scan_seq;
	/* Batched TLB flushes in progress. */
	atomic_t tlb_flush_pending;
	struct uprobes_state uprobes_state;
	atomic_long_t hugetlb_usage;
	/* The deferred release of mmput_async and mmdrop_async. */
	struct work_struct async_put_work;
	unsigned long qv_reserved1, qv_reserved2;
	/* Bumped while fork write-protects pages. */
	seqcount_t write_protect_seq;
	struct mm_struct_qv *mm_qv;
	unsigned long qv_reserved5, qv_reserved6, qv_reserved7, qv_reserved8;
	/*
	 * The CPUs that have run this address space and may hold stale TLB
	 * entries of it: nr_cpu_ids bits, stored right behind the record. A
	 * flexible array in its zero-length form, so that the storage below
	 * can embed the record with room behind it.
	 */
	unsigned long cpu_bitmap[0];
};
static_assert(sizeof(mm_context_t) == 32, "the architecture's context is four words");
static_assert(sizeof(struct mm_struct) == 1000 && __builtin_offsetof(struct mm_struct, cpu_bitmap) == 1000,
	      "the base record is 1,000 bytes, the CPU bitmap right behind it");

/*
 * Address-space flag bits (mm_struct.flags). The low bits hold the
 * dumpable mode and the core-dump filter.
 */
#define MMF_DUMPABLE_BITS 2
#define MMF_DUMPABLE_MASK ((1UL << MMF_DUMPABLE_BITS) - 1)
#define MMF_DUMP_FILTER_SHIFT MMF_DUMPABLE_BITS
#define MMF_DUMP_FILTER_BITS 9
#define MMF_DUMP_FILTER_MASK (((1UL << MMF_DUMP_FILTER_BITS) - 1) << MMF_DUMP_FILTER_SHIFT)
#define MMF_DUMP_FILTER_DEFAULT 0xCCUL
#define MMF_VM_MERGEABLE 16
#define MMF_VM_HUGEPAGE 17
#define MMF_HUGE_ZERO_PAGE 23
#define MMF_DISABLE_THP 24
#define MMF_MULTIPROCESS 27
#define MMF_HAS_PINNED 28
/* What a new address space takes over from its creator's: dumpable mode, filter, THP switch. */
#define MMF_INIT_MASK (MMF_DUMPABLE_MASK | MMF_DUMP_FILTER_MASK | (1UL << MMF_DISABLE_THP))
static_assert(MMF_INIT_MASK == 0x10007FFUL);
static_assert((MMF_DUMP_FILTER_DEFAULT & ~MMF_DUMP_FILTER_MASK) == 0);

static inline unsigned long *mm_cpumask_bits(struct mm_struct *mm)
{
	return mm->cpu_bitmap;
}

/*
 * An address space with room behind it for the largest CPU bitmap and its
 * extension, for the ones that do not come from the "mm_struct" cache:
 * init_mm and those a test builds. The record's bitmap runs into cpus.
 */
struct mm_struct_storage {
	struct mm_struct mm;
	unsigned long cpus[NR_CPUS / 64];
	struct mm_struct_qv qv;
};
static_assert(__builtin_offsetof(struct mm_struct_storage, cpus) == __builtin_offsetof(struct mm_struct, cpu_bitmap),
	      "the bitmap's storage starts where the record's bitmap does");
/*
 * The initialiser of a storage whose address space lives as long as its
 * owner: one user and the users' record reference, so that borrowing it
 * across a task switch never releases it.
 */
#define MM_STRUCT_STORAGE_INIT(name) \
	{ .mm = { .mm_users = ATOMIC_INIT(1), .mm_count = ATOMIC_INIT(1), .mm_qv = &(name).qv } }

/* The file's interval-tree node of a region. */
struct vma_shared {
	struct rb_node rb;
	unsigned long rb_subtree_last;
};

struct vm_userfaultfd_ctx {
	struct userfaultfd_ctx *ctx;
};

/* A region of an address space: [vm_start, vm_end). */
struct vm_area_struct {
	unsigned long vm_start, vm_end;
	/* The address-ordered list of the address space. */
	struct vm_area_struct *vm_next, *vm_prev;
	struct rb_node vm_rb;
	/* The largest free gap below this region in its subtree. */
	unsigned long rb_subtree_gap;
	struct mm_struct *vm_mm;
	/* The page protection entries of the region get. */
	u64 vm_page_prot;
	/* VM_* bits. */
	unsigned long vm_flags;
	struct vma_shared shared;
	struct list_head anon_vma_chain;
	struct anon_vma *anon_vma;
	const struct vm_operations_struct *vm_ops;
	/* The file offset of vm_start, in pages. */
	unsigned long vm_pgoff;
	struct file *vm_file;
	void *vm_private_data;
	atomic_long_t swap_readahead_info;
	struct mempolicy *vm_policy;
	struct vm_userfaultfd_ctx vm_userfaultfd_ctx;
	unsigned long qv_reserved1, qv_reserved2, qv_reserved3, qv_reserved4;
};

struct vm_fault;
typedef unsigned int vm_fault_t;

/* The size of the entry a huge fault maps. */
enum page_entry_size {
	PE_SIZE_PTE = 0,
	PE_SIZE_PMD = 1,
	PE_SIZE_PUD = 2,
};

/* A region's operations; a region whose vm_ops is NULL is anonymous. */
struct vm_operations_struct {
	void (*open)(struct vm_area_struct *area);
	void (*close)(struct vm_area_struct *area);
	int (*split)(struct vm_area_struct *area, unsigned long addr);
	int (*mremap)(struct vm_area_struct *area);
	vm_fault_t (*fault)(struct vm_fault *vmf);
	vm_fault_t (*huge_fault)(struct vm_fault *vmf, enum page_entry_size pe_size);
	vm_fault_t (*map_pages)(struct vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff);
	unsigned long (*pagesize)(struct vm_area_struct *area);
	vm_fault_t (*page_mkwrite)(struct vm_fault *vmf);
	vm_fault_t (*pfn_mkwrite)(struct vm_fault *vmf);
	int (*access)(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
	const char *(*name)(struct vm_area_struct *vma);
	int (*set_policy)(struct vm_area_struct *vma, struct mempolicy *new_policy);
	struct mempolicy *(*get_policy)(struct vm_area_struct *vma, unsigned long addr);
	struct page *(*find_special_page)(struct vm_area_struct *vma, unsigned long addr);
	union {
		int (*mprotect)(struct vm_area_struct *vma, unsigned long start, unsigned long end,
				unsigned long newflags);
		unsigned long qv_reserved1;
	};
	unsigned long qv_reserved2, qv_reserved3, qv_reserved4;
};

extern "C" {
/* Given to every new region: no operations at all. */
extern const struct vm_operations_struct dummy_vm_ops;
}

/* Region flag bits (vm_area_struct.vm_flags). */
#define VM_READ 0x1UL
#define VM_WRITE 0x2UL
#define VM_EXEC 0x4UL
#define VM_SHARED 0x8UL
#define VM_MAYREAD 0x10UL
#define VM_MAYWRITE 0x20UL
#define VM_MAYEXEC 0x40UL
#define VM_MAYSHARE 0x80UL
#define VM_GROWSDOWN 0x100UL
#define VM_UFFD_MISSING 0x200UL
#define VM_PFNMAP 0x400UL
#define VM_DENYWRITE 0x800UL
#define VM_UFFD_WP 0x1000UL
#define VM_LOCKED 0x2000UL
#define VM_IO 0x4000UL
#define VM_SEQ_READ 0x8000UL
#define VM_RAND_READ 0x10000UL
#define VM_DONTCOPY 0x20000UL
#define VM_DONTEXPAND 0x40000UL
#define VM_LOCKONFAULT 0x80000UL
#define VM_ACCOUNT 0x100000UL
#define VM_NORESERVE 0x200000UL
#define VM_HUGETLB 0x400000UL
#define VM_ARCH_1 0x1000000UL
#define VM_WIPEONFORK 0x2000000UL
#define VM_DONTDUMP 0x4000000UL
#define VM_MIXEDMAP 0x10000000UL
#define VM_HUGEPAGE 0x20000000UL
#define VM_NOHUGEPAGE 0x40000000UL
#define VM_MERGEABLE 0x80000000UL

extern "C" {
extern struct mm_struct init_mm;
}
