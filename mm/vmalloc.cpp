/*
 * Kernel virtual areas: the busy areas in an address tree and list, the
 * free address space in a tree augmented with the largest free block of
 * each subtree (so the lowest fit costs O(log n)), and the lazy purge:
 * freed areas wait until enough pages accumulate, then one TLB flush
 * covers them all before their addresses may be handed out again.
 */
#include <tovek/vmalloc.h>
#include <tovek/atomic.h>
#include <tovek/err.h>
#include <tovek/kernel.h>
#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/mm.h>
#include <tovek/mutex.h>
#include <tovek/notifier.h>
#include <tovek/percpu.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/rbtree_augmented.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <uapi/tovek/errno.h>
#include "internal.h"

extern "C" {
/* Areas registered before vmalloc_init, in address order. */
struct vm_struct *vmlist;
}

static struct kmem_cache *vmap_area_cachep;

/* Busy areas: the tree by address and the list in address order. */
static DEFINE_SPINLOCK(vmap_area_lock);
static struct rb_root vmap_area_root __guarded_by(vmap_area_lock);
static struct list_head vmap_area_list __guarded_by(vmap_area_lock) = LIST_HEAD_INIT(vmap_area_list);

/* Free space: never held together with vmap_area_lock. */
static DEFINE_SPINLOCK(free_vmap_area_lock);
static struct rb_root free_vmap_area_root __guarded_by(free_vmap_area_lock);
static struct list_head free_vmap_area_list __guarded_by(free_vmap_area_lock) = LIST_HEAD_INIT(free_vmap_area_list);

/* Serialises purges; taken before either spinlock. */
static DEFINE_MUTEX(vmap_purge_lock);

static void purge_lock(void) __acquires(vmap_purge_lock)
{
	mutex_lock(&vmap_purge_lock);
}

static bool purge_trylock(void) __cond_acquires(true, vmap_purge_lock)
{
	return mutex_trylock(&vmap_purge_lock);
}

static void purge_unlock(void) __releases(vmap_purge_lock)
{
	mutex_unlock(&vmap_purge_lock);
}
static LLIST_HEAD(vmap_purge_list);
static atomic_long_t vmap_lazy_nr;

static atomic_long_t nr_vmalloc_pages_count;
static BLOCKING_NOTIFIER_HEAD(vmap_notify_list);

/* A spare object per CPU, so a split under the free lock need not allocate. */
DEFINE_PER_CPU(struct vmap_area *, ne_fit_preload_node);

static bool vmap_initialized;

struct vmap_purge_stats vmap_purge_stats;

enum fit_type { NOTHING_FIT = 0, FL_FIT_TYPE = 1, LE_FIT_TYPE = 2, RE_FIT_TYPE = 3, NE_FIT_TYPE = 4 };

/* A purge over more than this flushes the whole TLB instead of page by page. */
static constexpr unsigned long lazy_flush_limit = SZ_512M;

static unsigned long va_size(const struct vmap_area *va)
{
	return va->va_end - va->va_start;
}

static unsigned long subtree_max(const struct rb_node *node)
{
	return node ? rb_entry(const_cast<struct rb_node *>(node), struct vmap_area, rb_node)->subtree_max_size : 0;
}

RB_DECLARE_CALLBACKS_MAX(static, free_vmap_area_rb_augment_cb, struct vmap_area, rb_node,
			 unsigned long, subtree_max_size, va_size);

static void augment_tree_propagate_from(struct vmap_area *va)
{
	free_vmap_area_rb_augment_cb.propagate(&va->rb_node, nullptr);
}

unsigned long vmap_lazy_limit(void)
{
	unsigned int cpus = cpumask_weight(cpu_online_mask);
	unsigned int fls = cpus ? 32 - __builtin_clz(cpus) : 0;
	return fls * 512UL;
}

/*
 * The link where va belongs in root and its parent; an overlap with any
 * node is a bookkeeping error that would hand one range out twice.
 */
static struct rb_node **find_va_link(struct vmap_area *va, struct rb_root *root,
				     struct rb_node **parent)
{
	struct rb_node **link = &root->rb_node;
	*parent = nullptr;
	while (*link) {
		struct vmap_area *tmp = rb_entry(*link, struct vmap_area, rb_node);
		*parent = *link;
		if (va->va_end <= tmp->va_start)
			link = &(*link)->rb_left;
		else if (va->va_start >= tmp->va_end)
			link = &(*link)->rb_right;
		else
			BUG();
	}
	return link;
}

/* The list entry that follows the position of link under parent. */
static struct list_head *list_next_of_link(struct rb_node *parent, struct rb_node **link,
					   struct list_head *head)
{
	if (!parent)
		return head;
	struct vmap_area *p = rb_entry(parent, struct vmap_area, rb_node);
	return link == &parent->rb_left ? &p->list : p->list.next;
}

static void link_va(struct vmap_area *va, struct rb_root *root, struct rb_node *parent,
		    struct rb_node **link, struct list_head *head, bool augment)
{
	struct list_head *next = list_next_of_link(parent, link, head);
	rb_link_node(&va->rb_node, parent, link);
	if (augment) {
		va->subtree_max_size = 0;
		rb_insert_augmented(&va->rb_node, root, &free_vmap_area_rb_augment_cb);
	} else {
		rb_insert_color(&va->rb_node, root);
	}
	list_add_tail(&va->list, next);
}

static void unlink_va(struct vmap_area *va, struct rb_root *root, bool augment)
{
	if (WARN_ON(RB_EMPTY_NODE(&va->rb_node)))
		return;
	if (augment)
		rb_erase_augmented(&va->rb_node, root, &free_vmap_area_rb_augment_cb);
	else
		rb_erase(&va->rb_node, root);
	list_del_init(&va->list);
	RB_CLEAR_NODE(&va->rb_node);
}

static void insert_busy_va(struct vmap_area *va) __must_hold(vmap_area_lock)
{
	struct rb_node *parent;
	struct rb_node **link = find_va_link(va, &vmap_area_root, &parent);
	link_va(va, &vmap_area_root, parent, link, &vmap_area_list, false);
}

/*
 * Returns va to the free space, merged with the blocks that touch it;
 * the result is the block that now holds its range.
 */
static struct vmap_area *merge_or_add_vmap_area(struct vmap_area *va) __must_hold(free_vmap_area_lock)
{
	struct rb_node *parent;
	struct rb_node **link = find_va_link(va, &free_vmap_area_root, &parent);
	struct list_head *next = list_next_of_link(parent, link, &free_vmap_area_list);
	struct list_head *prev = next->prev;
	bool merged = false;

	if (next != &free_vmap_area_list) {
		struct vmap_area *sibling = list_entry(next, struct vmap_area, list);
		if (sibling->va_start == va->va_end) {
			sibling->va_start = va->va_start;
			kmem_cache_free(vmap_area_cachep, va);
			va = sibling;
			augment_tree_propagate_from(va);
			merged = true;
		}
	}
	if (prev != &free_vmap_area_list) {
		struct vmap_area *sibling = list_entry(prev, struct vmap_area, list);
		if (sibling->va_end == va->va_start) {
			sibling->va_end = va->va_end;
			if (merged)
				unlink_va(va, &free_vmap_area_root, true);
			kmem_cache_free(vmap_area_cachep, va);
			va = sibling;
			merged = true;
		}
	}
	if (!merged)
		link_va(va, &free_vmap_area_root, parent, link, &free_vmap_area_list, true);
	augment_tree_propagate_from(va);
	return va;
}

/* Where an aligned range of size bytes at or above vstart would start in va, if it fits. */
static bool is_within_this_va(const struct vmap_area *va, unsigned long size, unsigned long align,
			      unsigned long vstart, unsigned long *start)
{
	unsigned long nva_start = ALIGN(va->va_start > vstart ? va->va_start : vstart, align);
	if (nva_start + size < nva_start || nva_start < vstart)
		return false;
	*start = nva_start;
	return nva_start + size <= va->va_end;
}

/* The lowest-addressed free block that holds the request. */
static struct vmap_area *find_vmap_lowest_match(unsigned long size, unsigned long align,
						unsigned long vstart) __must_hold(free_vmap_area_lock)
{
	struct rb_node *node = free_vmap_area_root.rb_node;
	unsigned long start;

	while (node) {
		struct vmap_area *va = rb_entry(node, struct vmap_area, rb_node);
		if (subtree_max(node->rb_left) >= size && vstart < va->va_start) {
			node = node->rb_left;
			continue;
		}
		if (is_within_this_va(va, size, align, vstart, &start))
			return va;
		if (subtree_max(node->rb_right) >= size) {
			node = node->rb_right;
			continue;
		}
		// Nothing below here: climb, trying each ancestor and its right side
		// once, with vstart moved past what has been searched.
		for (node = rb_parent(node); node; node = rb_parent(node)) {
			va = rb_entry(node, struct vmap_area, rb_node);
			if (is_within_this_va(va, size, align, vstart, &start))
				return va;
			if (subtree_max(node->rb_right) >= size && vstart <= va->va_start) {
				vstart = va->va_start + 1;
				node = node->rb_right;
				break;
			}
		}
	}
	return nullptr;
}

static enum fit_type classify_fit(const struct vmap_area *va, unsigned long start,
				  unsigned long size)
{
	if (start < va->va_start || start + size > va->va_end)
		return NOTHING_FIT;
	if (va->va_start == start)
		return va->va_end == start + size ? FL_FIT_TYPE : LE_FIT_TYPE;
	return va->va_end == start + size ? RE_FIT_TYPE : NE_FIT_TYPE;
}

/* Cuts [start, start + size) out of the free block va. */
static int adjust_va_to_fit_type(struct vmap_area *va, unsigned long start, unsigned long size)
	__must_hold(free_vmap_area_lock)
{
	struct vmap_area *lva = nullptr;
	switch (classify_fit(va, start, size)) {
	case NOTHING_FIT:
		WARN_ON_ONCE(1);
		return -1;
	case FL_FIT_TYPE:
		unlink_va(va, &free_vmap_area_root, true);
		kmem_cache_free(vmap_area_cachep, va);
		return 0;
	case LE_FIT_TYPE:
		va->va_start = start + size;
		break;
	case RE_FIT_TYPE:
		va->va_end = start;
		break;
	case NE_FIT_TYPE:
		lva = __this_cpu_read(ne_fit_preload_node);
		__this_cpu_write(ne_fit_preload_node, nullptr);
		if (!lva) {
			lva = static_cast<struct vmap_area *>(kmem_cache_alloc(vmap_area_cachep, GFP_NOWAIT));
			if (!lva)
				return -1;
		}
		lva->va_start = va->va_start;
		lva->va_end = start;
		va->va_start = start + size;
		break;
	}
	augment_tree_propagate_from(va);
	if (lva) {
		struct rb_node *parent;
		struct rb_node **link = find_va_link(lva, &free_vmap_area_root, &parent);
		link_va(lva, &free_vmap_area_root, parent, link, &free_vmap_area_list, true);
		augment_tree_propagate_from(lva);
	}
	return 0;
}

/* The start of the carved range, or vend when nothing fits. */
static unsigned long __alloc_vmap_area(unsigned long size, unsigned long align,
				       unsigned long vstart, unsigned long vend) __must_hold(free_vmap_area_lock)
{
	struct vmap_area *va = find_vmap_lowest_match(size, align, vstart);
	unsigned long start;
	if (!va)
		return vend;
	// The search may have moved its own vstart; the caller's one counts here.
	start = ALIGN(va->va_start > vstart ? va->va_start : vstart, align);
	if (start + size > vend || start + size < start)
		return vend;
	if (adjust_va_to_fit_type(va, start, size))
		return vend;
	return start;
}

/* Returns with free_vmap_area_lock taken, and this CPU's spare object filled when memory allowed. */
static void preload_this_cpu(int node) __acquires(free_vmap_area_lock)
{
	struct vmap_area *pva = nullptr;
	if (!__this_cpu_read(ne_fit_preload_node))
		pva = static_cast<struct vmap_area *>(kmem_cache_alloc_node(vmap_area_cachep, GFP_KERNEL, node));
	spin_lock(&free_vmap_area_lock);
	if (pva) {
		if (!__this_cpu_read(ne_fit_preload_node))
			__this_cpu_write(ne_fit_preload_node, pva);
		else
			kmem_cache_free(vmap_area_cachep, pva);
	}
}

extern "C" struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align,
					     unsigned long vstart, unsigned long vend, int node,
					     gfp_t gfp_mask)
{
	BUG_ON(!size || (size & ~PAGE_MASK));
	BUG_ON(!align || (align & (align - 1)));
	if (!vmap_initialized)
		return static_cast<struct vmap_area *>(ERR_PTR(-EBUSY));
	cond_resched();

	auto *va = static_cast<struct vmap_area *>(
		kmem_cache_alloc_node(vmap_area_cachep, gfp_mask & GFP_RECLAIM_SUBSET, node));
	if (!va)
		return static_cast<struct vmap_area *>(ERR_PTR(-ENOMEM));

	bool purged = false;
	unsigned long addr;
	for (;;) {
		preload_this_cpu(node);
		addr = __alloc_vmap_area(size, align, vstart, vend);
		spin_unlock(&free_vmap_area_lock);
		if (addr != vend)
			break;
		if (!purged) {
			purge_vmap_area_lazy();
			purged = true;
			continue;
		}
		if (gfp_mask & __GFP_DIRECT_RECLAIM) {
			unsigned long freed = 0;
			blocking_notifier_call_chain(&vmap_notify_list, 0, &freed);
			if (freed > 0) {
				purged = false;
				continue;
			}
		}
		if (!(gfp_mask & __GFP_NOWARN) && printk_ratelimit())
			pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n",
				size);
		kmem_cache_free(vmap_area_cachep, va);
		return static_cast<struct vmap_area *>(ERR_PTR(-EBUSY));
	}

	va->va_start = addr;
	va->va_end = addr + size;
	va->vm = nullptr;
	{
		spin_guard g(&vmap_area_lock);
		insert_busy_va(va);
	}
	BUG_ON(!IS_ALIGNED(va->va_start, align));
	BUG_ON(va->va_start < vstart);
	BUG_ON(va->va_end > vend);
	return va;
}

extern "C" void free_vmap_area(struct vmap_area *va)
{
	{
		spin_guard g(&vmap_area_lock);
		unlink_va(va, &vmap_area_root, false);
	}
	spin_guard g(&free_vmap_area_lock);
	merge_or_add_vmap_area(va);
}

/* Flushes and returns every lazily freed area to the free space. */
static bool __purge_vmap_area_lazy(unsigned long start, unsigned long end) __must_hold(vmap_purge_lock)
{
	struct llist_node *valist = llist_del_all(&vmap_purge_list);
	if (!valist)
		return false;
	vmalloc_sync_unmappings();

	struct vmap_area *va, *n_va;
	llist_for_each_entry(va, valist, purge_list) {
		if (va->va_start < start)
			start = va->va_start;
		if (va->va_end > end)
			end = va->va_end;
	}
	// The only flush of lazily freed kernel mappings: until it has run,
	// other CPUs may still translate these addresses.
	if (end - start > lazy_flush_limit)
		tlb_flush_everything();
	else
		tlb_flush_kernel_range(start, end);
	vmap_purge_stats.flushes++;

	long resched_threshold = 2 * static_cast<long>(vmap_lazy_limit());
	spin_lock(&free_vmap_area_lock);
	llist_for_each_entry_safe(va, n_va, valist, purge_list) {
		long nr = static_cast<long>(va_size(va) >> PAGE_SHIFT);
		merge_or_add_vmap_area(va);
		atomic_long_sub(nr, &vmap_lazy_nr);
		if (atomic_long_read(&vmap_lazy_nr) < resched_threshold)
			__cond_resched_lock(&free_vmap_area_lock);
	}
	spin_unlock(&free_vmap_area_lock);
	return true;
}

extern "C" void purge_vmap_area_lazy(void)
{
	purge_lock();
	// vmap blocks (vm_map_ram) are not built, so none are purged here.
	__purge_vmap_area_lazy(~0UL, 0);
	purge_unlock();
}

/* Flushes every lazily freed area and widens the flush to [start, end) when asked. */
extern "C" void _vm_unmap_aliases(unsigned long start, unsigned long end, int flush)
{
	purge_lock();
	if (!__purge_vmap_area_lazy(start, end) && flush)
		tlb_flush_kernel_range(start, end);
	purge_unlock();
}

extern "C" void vm_unmap_aliases(void)
{
	_vm_unmap_aliases(~0UL, 0, 0);
}

extern "C" void free_vmap_area_noflush(struct vmap_area *va)
{
	{
		spin_guard g(&vmap_area_lock);
		unlink_va(va, &vmap_area_root, false);
	}
	long nr_lazy = atomic_long_add_return(static_cast<long>(va_size(va) >> PAGE_SHIFT),
					      &vmap_lazy_nr);
	llist_add(&va->purge_list, &vmap_purge_list);
	// A free never waits for the purge lock: a running purge covers this area too.
	if (nr_lazy > static_cast<long>(vmap_lazy_limit()) && purge_trylock()) {
		__purge_vmap_area_lazy(~0UL, 0);
		purge_unlock();
	}
}

static struct vmap_area *__find_vmap_area(unsigned long addr) __must_hold(vmap_area_lock)
{
	struct rb_node *n = vmap_area_root.rb_node;
	while (n) {
		struct vmap_area *va = rb_entry(n, struct vmap_area, rb_node);
		if (addr < va->va_start)
			n = n->rb_left;
		else if (addr >= va->va_end)
			n = n->rb_right;
		else
			return va;
	}
	return nullptr;
}

extern "C" struct vmap_area *find_vmap_area(unsigned long addr)
{
	spin_guard g(&vmap_area_lock);
	return __find_vmap_area(addr);
}

/* The page mapped at a kernel address, or NULL; silent where no table exists. */
static struct page *mapped_page(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	if (!pgd_table(READ_ONCE(*pgd)))
		return nullptr;
	pmd_t *pmd = pmd_offset(pgd, addr);
	if (!pmd_table(READ_ONCE(*pmd)))
		return nullptr;
	pte_t pte = READ_ONCE(*pte_offset_kernel(pmd, addr));
	return pte_present(pte) ? pfn_to_page(pte_pfn(pte)) : nullptr;
}

/*
 * Copies count bytes between buf and the areas' memory from addr, page by
 * page through the linear map; unmapped pages read as zeros (and are not
 * written), and so do ioremap areas, whose reads could have effects.
 */
static void copy_area_bytes(char *buf, unsigned long addr, unsigned long count, bool ioremap,
			    bool write)
{
	while (count) {
		unsigned long offset = addr & ~PAGE_MASK;
		unsigned long n = PAGE_SIZE - offset < count ? PAGE_SIZE - offset : count;
		struct page *page = ioremap ? nullptr : mapped_page(addr);
		if (page) {
			char *p = static_cast<char *>(page_address(page)) + offset;
			if (write)
				memcpy(p, buf, n);
			else
				memcpy(buf, p, n);
		} else if (!write) {
			memset(buf, 0, n);
		}
		buf += n;
		addr += n;
		count -= n;
	}
}

/*
 * The walk shared by vread and vwrite; returns whether any area was
 * touched, and in *left what lies beyond the last area.
 */
static bool vmap_copy(char *buf, unsigned long addr, unsigned long count, bool write,
		      unsigned long *left)
{
	bool touched = false;
	spin_guard g(&vmap_area_lock);
	struct vmap_area *va;
	list_for_each_entry(va, &vmap_area_list, list) {
		if (!count)
			break;
		if (!va->vm)
			continue;
		unsigned long vaddr = va->va_start;
		unsigned long usable_end = vaddr + get_vm_area_size(va->vm);
		if (addr >= usable_end)
			continue;
		if (addr < vaddr) {
			// The gap before this area: zeros for a read, skipped for a write.
			unsigned long gap = vaddr - addr < count ? vaddr - addr : count;
			if (!write)
				memset(buf, 0, gap);
			buf += gap;
			addr += gap;
			count -= gap;
			if (!count)
				break;
		}
		unsigned long n = usable_end - addr < count ? usable_end - addr : count;
		copy_area_bytes(buf, addr, n, va->vm->flags & VM_AREA_IOREMAP, write);
		touched = true;
		buf += n;
		addr += n;
		count -= n;
	}
	*left = count;
	return touched;
}

extern "C" long vread(char *buf, char *addr, unsigned long count)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	if (a + count < count)
		count = -a;
	unsigned long left;
	if (!vmap_copy(buf, a, count, false, &left))
		return 0;
	memset(buf + count - left, 0, left);
	return static_cast<long>(count);
}

extern "C" long vwrite(char *buf, char *addr, unsigned long count)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	if (a + count < count)
		count = -a;
	unsigned long left;
	return vmap_copy(buf, a, count, true, &left) ? static_cast<long>(count) : 0;
}

extern "C" bool vmalloc_dump_obj(void *object)
{
	// A memory report may run with the lock already held: never wait for it.
	if (!spin_trylock(&vmap_area_lock))
		return false;
	struct vmap_area *va = __find_vmap_area(PAGE_ALIGN(reinterpret_cast<unsigned long>(object)));
	if (!va || !va->vm) {
		spin_unlock(&vmap_area_lock);
		return false;
	}
	unsigned int nr_pages = va->vm->nr_pages;
	unsigned long addr = reinterpret_cast<unsigned long>(va->vm->addr);
	const void *caller = va->vm->caller;
	spin_unlock(&vmap_area_lock);
	pr_cont(" %u-page vmalloc region starting at %#lx allocated at %pS\n", nr_pages, addr, caller);
	return true;
}

extern "C" int register_vmap_purge_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&vmap_notify_list, nb);
}

extern "C" int unregister_vmap_purge_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&vmap_notify_list, nb);
}

extern "C" void set_iounmap_nonlazy(void)
{
	atomic_long_set(&vmap_lazy_nr, static_cast<long>(vmap_lazy_limit()) + 1);
}

extern "C" unsigned long vmalloc_nr_pages(void)
{
	return static_cast<unsigned long>(atomic_long_read(&nr_vmalloc_pages_count));
}

void vmalloc_nr_pages_add(long nr)
{
	atomic_long_add(nr, &nr_vmalloc_pages_count);
}

extern "C" bool is_vmalloc_or_module_addr(const void *addr)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	return a >= MODULE_AREA_START && a < VMALLOC_END;
}

extern "C" bool is_vmalloc_addr(const void *addr)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	return a >= VMALLOC_START && a < VMALLOC_END;
}

/* Device mappings are aligned by size, so that large ones can use blocks. */
static unsigned long ioremap_align(unsigned long size)
{
	unsigned int order = 64 - __builtin_clzl(size - 1);
	if (order < PAGE_SHIFT)
		order = PAGE_SHIFT;
	if (order > IOREMAP_ALIGN_MAX_ORDER)
		order = IOREMAP_ALIGN_MAX_ORDER;
	return 1UL << order;
}

extern "C" struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align,
						unsigned long flags, unsigned long start,
						unsigned long end, int node, gfp_t gfp_mask,
						const void *caller)
{
	BUG_ON(in_interrupt());
	if (size > ~0UL - PAGE_SIZE)
		return nullptr;
	size = PAGE_ALIGN(size);
	if (!size)
		return nullptr;
	if (flags & VM_AREA_IOREMAP)
		align = ioremap_align(size);
	if (align < PAGE_SIZE)
		align = PAGE_SIZE;

	auto *area = static_cast<struct vm_struct *>(
		__kmalloc_node(sizeof(struct vm_struct), (gfp_mask & GFP_RECLAIM_SUBSET) | __GFP_ZERO, node));
	if (!area)
		return nullptr;
	if (!(flags & VM_AREA_NO_GUARD) && __builtin_add_overflow(size, PAGE_SIZE, &size)) {
		kfree(area);
		return nullptr;
	}
	struct vmap_area *va = alloc_vmap_area(size, align, start, end, node, gfp_mask);
	if (IS_ERR(va)) {
		kfree(area);
		return nullptr;
	}
	spin_guard g(&vmap_area_lock);
	area->flags = flags;
	area->addr = reinterpret_cast<void *>(va->va_start);
	area->size = va_size(va);
	area->caller = caller;
	va->vm = area;
	return area;
}

extern "C" struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags,
						  unsigned long start, unsigned long end,
						  const void *caller)
{
	return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, caller);
}

extern "C" struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags,
					   unsigned long start, unsigned long end)
{
	return __get_vm_area_caller(size, flags, start, end, __builtin_return_address(0));
}

extern "C" struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags,
						const void *caller)
{
	return __get_vm_area_caller(size, flags, VMALLOC_START, VMALLOC_END, caller);
}

extern "C" struct vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
	return get_vm_area_caller(size, flags, __builtin_return_address(0));
}

extern "C" struct vm_struct *find_vm_area(const void *addr)
{
	spin_guard g(&vmap_area_lock);
	struct vmap_area *va = __find_vmap_area(reinterpret_cast<unsigned long>(addr));
	return va ? va->vm : nullptr;
}

extern "C" struct vm_struct *remove_vm_area(const void *addr)
{
	cond_resched();
	struct vmap_area *va;
	struct vm_struct *vm;
	{
		// Clearing vm under the lock hands the descriptor to one remover only.
		spin_guard g(&vmap_area_lock);
		va = __find_vmap_area(reinterpret_cast<unsigned long>(addr));
		if (!va || !va->vm)
			return nullptr;
		vm = va->vm;
		va->vm = nullptr;
	}
	// The guard page too: nothing should map it, but nothing may outlive the area.
	unmap_kernel_range_noflush(va->va_start, va_size(va));
	free_vmap_area_noflush(va);
	return vm;
}

extern "C" void free_vm_area(struct vm_struct *area)
{
	struct vm_struct *ret = remove_vm_area(area->addr);
	BUG_ON(ret != area);
	kfree(area);
}

static unsigned long vm_start(const struct vm_struct *vm)
{
	return reinterpret_cast<unsigned long>(vm->addr);
}

extern "C" void vm_area_add_early(struct vm_struct *vm)
{
	BUG_ON(vmap_initialized);
	struct vm_struct **p = &vmlist;
	for (struct vm_struct *tmp; (tmp = *p) != nullptr; p = &tmp->next) {
		if (vm_start(tmp) >= vm_start(vm)) {
			BUG_ON(vm_start(tmp) < vm_start(vm) + vm->size);
			break;
		}
		BUG_ON(vm_start(tmp) + tmp->size > vm_start(vm));
	}
	vm->next = *p;
	*p = vm;
}

extern "C" void vm_area_register_early(struct vm_struct *vm, size_t align)
{
	BUG_ON(vmap_initialized);
	unsigned long addr = ALIGN(VMALLOC_START, align);
	for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
		if (vm_start(tmp) >= addr + vm->size)
			break;
		if (vm_start(tmp) + tmp->size > addr)
			addr = ALIGN(vm_start(tmp) + tmp->size, align);
	}
	BUG_ON(addr > VMALLOC_END - vm->size);
	vm->addr = reinterpret_cast<void *>(addr);
	vm_area_add_early(vm);
}

/* At boot the gaps are linked directly: they never touch each other. */
static void add_boot_free_block(unsigned long start, unsigned long end) __must_hold(free_vmap_area_lock)
{
	auto *free = static_cast<struct vmap_area *>(kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT));
	if (WARN_ON_ONCE(!free))
		return;
	free->va_start = start;
	free->va_end = end;
	struct rb_node *parent;
	struct rb_node **link = find_va_link(free, &free_vmap_area_root, &parent);
	link_va(free, &free_vmap_area_root, parent, link, &free_vmap_area_list, true);
	augment_tree_propagate_from(free);
}

extern "C" void vmalloc_init(void)
	__no_lock_check("nobody can look for or allocate an area before vmap_initialized is set at the end")
{
	vmap_area_cachep = kmem_cache_create("vmap_area", sizeof(struct vmap_area), 8,
					     SLAB_PANIC_ON_ERROR, nullptr);
	vmalloc_init_deferred_free();

	for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
		auto *va = static_cast<struct vmap_area *>(kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT));
		if (WARN_ON_ONCE(!va))
			continue;
		va->va_start = vm_start(tmp);
		va->va_end = va->va_start + tmp->size;
		va->vm = tmp;
		insert_busy_va(va);
	}

	// The free space is the whole address space but address 0, the top
	// address and the early areas; each request's range limits it.
	unsigned long cursor = 1;
	struct vmap_area *busy;
	list_for_each_entry(busy, &vmap_area_list, list) {
		if (busy->va_start > cursor)
			add_boot_free_block(cursor, busy->va_start);
		cursor = busy->va_end;
	}
	if (~0UL > cursor)
		add_boot_free_block(cursor, ~0UL);
	vmap_initialized = true;
}

/* The lines of the busy areas, then of the areas waiting for the purge. */
void vmap_area_report(void (*show)(void *arg, const struct vmap_area *va, bool lazy), void *arg)
{
	purge_lock();
	spin_lock(&vmap_area_lock);
	struct vmap_area *va;
	list_for_each_entry(va, &vmap_area_list, list)
		show(arg, va, false);
	for (struct llist_node *n = vmap_purge_list.first; n; n = n->next)
		show(arg, llist_entry(n, struct vmap_area, purge_list), true);
	spin_unlock(&vmap_area_lock);
	purge_unlock();
}

bool vmap_free_space_check(unsigned long *largest)
{
	spin_guard g(&free_vmap_area_lock);
	unsigned long prev_end = 0, max = 0;
	bool ok = true;
	struct vmap_area *va;
	list_for_each_entry(va, &free_vmap_area_list, list) {
		// Sorted, and never two blocks that should have been merged.
		if (va->va_start >= va->va_end || (prev_end && va->va_start <= prev_end))
			ok = false;
		unsigned long expect = va_size(va);
		if (subtree_max(va->rb_node.rb_left) > expect)
			expect = subtree_max(va->rb_node.rb_left);
		if (subtree_max(va->rb_node.rb_right) > expect)
			expect = subtree_max(va->rb_node.rb_right);
		if (va->subtree_max_size != expect)
			ok = false;
		if (va_size(va) > max)
			max = va_size(va);
		prev_end = va->va_end;
	}
	if (subtree_max(free_vmap_area_root.rb_node) != max)
		ok = false;
	*largest = max;
	return ok;
}

bool vmap_range_is_free(unsigned long start, unsigned long end)
{
	spin_guard g(&free_vmap_area_lock);
	struct vmap_area *va;
	list_for_each_entry(va, &free_vmap_area_list, list)
		if (va->va_start <= start && end <= va->va_end)
			return true;
	return false;
}

/* The free block containing addr, or the highest one below it. */
static struct vmap_area *find_vmap_area_exact_or_below(unsigned long addr) __must_hold(free_vmap_area_lock)
{
	struct rb_node *n = free_vmap_area_root.rb_node;
	struct vmap_area *best = nullptr;
	while (n) {
		struct vmap_area *va = rb_entry(n, struct vmap_area, rb_node);
		if (va->va_start <= addr) {
			best = va;
			if (addr < va->va_end)
				return va;
			n = n->rb_right;
		} else {
			n = n->rb_left;
		}
	}
	return best;
}

/*
 * The highest end at or below the block's aligned end, and within vmalloc_end,
 * for an area ending there: base = that end - the area's end offset.
 */
static struct vmap_area *prev_free_block(struct vmap_area *va) __must_hold(free_vmap_area_lock)
{
	if (!va || va->list.prev == &free_vmap_area_list)
		return nullptr;
	return list_entry(va->list.prev, struct vmap_area, list);
}

/*
 * The highest aligned end, within the window, that *va or (walking down)
 * the first lower block with room below it can serve; *va becomes that
 * block, NULL when there is none.
 */
static unsigned long pvm_determine_end_from_reverse(struct vmap_area **va, unsigned long align,
						    unsigned long vmalloc_end) __must_hold(free_vmap_area_lock)
{
	for (; *va; *va = prev_free_block(*va)) {
		unsigned long end = (*va)->va_end < vmalloc_end ? (*va)->va_end : vmalloc_end;
		unsigned long addr = end & ~(align - 1);
		if ((*va)->va_start < addr)
			return addr;
	}
	return 0;
}

extern "C" struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes,
						int nr_vms, size_t align)
{
	const unsigned long vmalloc_start = ALIGN(VMALLOC_START, align);
	const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
	BUG_ON((align & ~PAGE_MASK) || !align || (align & (align - 1)));

	int last_area = 0;
	for (int area = 0; area < nr_vms; area++) {
		unsigned long start = offsets[area], end = start + sizes[area];
		BUG_ON(!IS_ALIGNED(offsets[area], align) || !IS_ALIGNED(sizes[area], align));
		if (start > offsets[last_area])
			last_area = area;
		for (int area2 = area + 1; area2 < nr_vms; area2++) {
			unsigned long start2 = offsets[area2], end2 = start2 + sizes[area2];
			BUG_ON(start2 < end && start < end2);
		}
	}
	unsigned long last_end = offsets[last_area] + sizes[last_area];
	if (vmalloc_end - vmalloc_start < last_end) {
		WARN_ON(true);
		return nullptr;
	}

	auto **vms = static_cast<struct vm_struct **>(kzalloc(sizeof(struct vm_struct *) * nr_vms, GFP_KERNEL));
	auto **vas = static_cast<struct vmap_area **>(kzalloc(sizeof(struct vmap_area *) * nr_vms, GFP_KERNEL));
	if (!vas || !vms)
		goto err_free2;
	for (int area = 0; area < nr_vms; area++) {
		vas[area] = static_cast<struct vmap_area *>(kmem_cache_zalloc(vmap_area_cachep, GFP_KERNEL));
		vms[area] = static_cast<struct vm_struct *>(kzalloc(sizeof(struct vm_struct), GFP_KERNEL));
		if (!vas[area] || !vms[area])
			goto err_free;
	}

	{
		bool purged = false;
	retry:
		spin_lock(&free_vmap_area_lock);
		int area = last_area, term_area = last_area;
		unsigned long start = offsets[area], end = start + sizes[area];
		struct vmap_area *va = find_vmap_area_exact_or_below(vmalloc_end);
		unsigned long base = pvm_determine_end_from_reverse(&va, align, vmalloc_end) - end;
		bool fits = false;

		while (true) {
			// Base wrapped below the window, or no block is left.
			if (!va || base + last_end < vmalloc_start + last_end)
				break;
			if (base + end > va->va_end) {
				base = pvm_determine_end_from_reverse(&va, align, vmalloc_end) - end;
				term_area = area;
				continue;
			}
			if (base + start < va->va_start) {
				va = prev_free_block(va);
				base = pvm_determine_end_from_reverse(&va, align, vmalloc_end) - end;
				term_area = area;
				continue;
			}
			// This area fits: on to the previous one, until every area did.
			area = (area + nr_vms - 1) % nr_vms;
			if (area == term_area) {
				fits = true;
				break;
			}
			start = offsets[area];
			end = start + sizes[area];
			va = find_vmap_area_exact_or_below(base + end);
		}

		int carved = 0;
		if (fits) {
			for (; carved < nr_vms; carved++) {
				start = base + offsets[carved];
				unsigned long size = sizes[carved];
				va = find_vmap_area_exact_or_below(start);
				if (WARN_ON_ONCE(!va) || WARN_ON_ONCE(classify_fit(va, start, size) == NOTHING_FIT))
					break;
				if (adjust_va_to_fit_type(va, start, size))
					break;
				vas[carved]->va_start = start;
				vas[carved]->va_end = start + size;
			}
		}
		if (fits && carved == nr_vms) {
			spin_unlock(&free_vmap_area_lock);
			spin_lock(&vmap_area_lock);
			for (area = 0; area < nr_vms; area++) {
				insert_busy_va(vas[area]);
				vms[area]->flags = VM_AREA_VMALLOC;
				vms[area]->addr = reinterpret_cast<void *>(vas[area]->va_start);
				vms[area]->size = va_size(vas[area]);
				vms[area]->caller = reinterpret_cast<const void *>(&pcpu_get_vm_areas);
				vas[area]->vm = vms[area];
			}
			spin_unlock(&vmap_area_lock);
			kfree(vas);
			return vms;
		}

		// Recovery: what was carved goes back, merging; the objects it
		// consumed are allocated again for the retry.
		for (area = 0; area < carved; area++) {
			merge_or_add_vmap_area(vas[area]);
			vas[area] = nullptr;
		}
		spin_unlock(&free_vmap_area_lock);
		if (!purged) {
			purge_vmap_area_lazy();
			purged = true;
			for (area = 0; area < carved; area++) {
				vas[area] = static_cast<struct vmap_area *>(
					kmem_cache_zalloc(vmap_area_cachep, GFP_KERNEL));
				if (!vas[area])
					goto err_free;
			}
			goto retry;
		}
	}

err_free:
	for (int area = 0; area < nr_vms; area++) {
		if (vas && vas[area])
			kmem_cache_free(vmap_area_cachep, vas[area]);
		if (vms)
			kfree(vms[area]);
	}
err_free2:
	kfree(vas);
	kfree(vms);
	return nullptr;
}

extern "C" void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms)
{
	for (int i = 0; i < nr_vms; i++)
		free_vm_area(vms[i]);
	kfree(vms);
}
