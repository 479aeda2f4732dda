/*
 * The life of an address space: its cache, creating an empty one or a
 * copy at fork, the user and record references with their releases, and
 * the executable file it runs.
 */
#include <asm/pgtable.h>
#include <tovek/bitmap.h>
#include <tovek/bug.h>
#include <tovek/cred.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/gfp.h>
#include <tovek/init.h>
#include <tovek/list.h>
#include <tovek/mm.h>
#include <tovek/printk.h>
#include <tovek/rcupdate.h>
#include <tovek/rwsem.h>
#include <tovek/sched.h>
#include <tovek/sched/mm.h>
#include <tovek/seqlock.h>
#include <tovek/slab.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>
#include <tovek/user_namespace.h>
#include <tovek/workqueue.h>
#include "mm_struct_internal.h"

extern "C" {
struct kmem_cache *mm_cachep;
DEFINE_SPINLOCK(mmlist_lock);
}

namespace {

/*
 * Each object of the cache is the record, then its CPU bitmap sized for
 * the CPU ids this machine has, then the extension.
 */
unsigned int mm_cpumask_bytes(void)
{
	return static_cast<unsigned int>(BITS_TO_LONGS(nr_cpu_ids) * sizeof(unsigned long));
}

unsigned int mm_qv_offset(void)
{
	return static_cast<unsigned int>(sizeof(struct mm_struct)) + mm_cpumask_bytes();
}

struct mm_struct_qv *mm_qv_of(struct mm_struct *mm)
{
	return reinterpret_cast<struct mm_struct_qv *>(reinterpret_cast<char *>(mm) + mm_qv_offset());
}

struct mm_struct *allocate_mm(void)
{
	return static_cast<struct mm_struct *>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
}

void free_mm(struct mm_struct *mm)
{
	kmem_cache_free(mm_cachep, mm);
}

/*
 * The common part of a new address space, empty or copied. The record
 * belongs to the caller alone until it returns. Frees mm on failure.
 */
struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *owner, struct user_namespace *user_ns)
	__no_lock_check("the address space is not yet visible to anyone else")
{
	mm->mmap = nullptr;
	mm->mm_rb = RB_ROOT;
	mm->vmacache_seqnum = 0;
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	seqcount_init(&mm->write_protect_seq);
	init_rwsem(&mm->mmap_lock);
	INIT_LIST_HEAD(&mm->mmlist);
	mm->core_state = nullptr;
	atomic_long_set(&mm->pgtables_bytes, 0);
	mm->map_count = 0;
	mm->locked_vm = 0;
	atomic64_set(&mm->pinned_vm, 0);
	for (auto &count : mm->rss_stat.count)
		atomic_long_set(&count, 0);
	spin_lock_init(&mm->page_table_lock);
	spin_lock_init(&mm->arg_lock);
	bitmap_zero(mm_cpumask_bits(mm), nr_cpu_ids);
	mm->exe_file = nullptr;
	spin_lock_init(&mm->ioctx_lock);
	mm->ioctx_table = nullptr;
	mm->owner = owner;
	mm->notifier_subscriptions = nullptr;
	atomic_set(&mm->tlb_flush_pending, 0);
	mm->pmd_huge_pte = nullptr;
	mm->uprobes_state.xol_area = nullptr;
	atomic_long_set(&mm->hugetlb_usage, 0);

	// The creator passes on its dump settings and THP switch; without
	// one the boot-time filter applies.
	if (current->mm) {
		mm->flags = current->mm->flags & MMF_INIT_MASK;
		mm->def_flags = current->mm->def_flags & VM_NOHUGEPAGE;
	} else {
		mm->flags = default_dump_filter;
		mm->def_flags = 0;
	}

	mm->pgd = pgd_alloc(mm);
	if (!mm->pgd) {
		free_mm(mm);
		return nullptr;
	}
	// A fresh context: the first switch to it allocates an ASID.
	atomic64_set(&mm->context.id, 0);
	atomic_set(&mm->context.nr_active_mm, 0);
	// PENDING(task): a reference on user_ns (counted user namespaces);
	// only the initial namespace exists, and it is never freed.
	mm->user_ns = user_ns;
	return mm;
}

/*
 * The final release of the mappings. uprobes, asynchronous I/O, KSM,
 * khugepaged and the huge zero page hold nothing of an address space yet.
 */
void __mmput(struct mm_struct *mm)
{
	exit_mmap(mm);
	set_mm_exe_file(mm, nullptr);
	if (!list_empty(&mm->mmlist)) {
		spin_guard g(&mmlist_lock);
		list_del(&mm->mmlist);
	}
	// PENDING(module): the reference on the module of mm->binfmt; every
	// executable format is built in until modules load.
	mmdrop(mm);
}

void mmput_async_fn(struct work_struct *work)
{
	__mmput(container_of(work, struct mm_struct, async_put_work));
}

void mmdrop_async_fn(struct work_struct *work)
{
	__mmdrop(container_of(work, struct mm_struct, async_put_work));
}

/* Damage to the counters is reported, never fatal: the record goes anyway. */
void check_mm(struct mm_struct *mm)
{
	for (int i = 0; i < NR_MM_COUNTERS; i++) {
		long x = atomic_long_read(&mm->rss_stat.count[i]);
		if (unlikely(x))
			pr_alert("BUG: Bad rss-counter state mm:%p idx:%d val:%ld\n", mm, i, x);
	}
	long bytes = atomic_long_read(&mm->pgtables_bytes);
	if (bytes)
		pr_alert("BUG: non-zero pgtables_bytes on freeing mm: %ld\n", bytes);
}

} // namespace

extern "C" {

void __init mm_caches_init(void)
{
	unsigned int qv = mm_qv_offset();
	mm_cachep = kmem_cache_create_usercopy("mm_struct", qv + static_cast<unsigned int>(sizeof(struct mm_struct_qv)),
					       0, SLAB_HWCACHE_ALIGN | SLAB_PANIC_ON_ERROR | SLAB_MEMCG_ACCOUNT, qv,
					       sizeof(struct mm_struct_qv), nullptr);
	vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct), 8,
					   SLAB_PANIC_ON_ERROR | SLAB_MEMCG_ACCOUNT, nullptr);
}

struct mm_struct *mm_alloc(void)
{
	struct mm_struct *mm = allocate_mm();
	if (!mm)
		return nullptr;
	memset(static_cast<void *>(mm), 0, sizeof(*mm));
	mm->mm_qv = mm_qv_of(mm);
	memset(mm->mm_qv, 0, sizeof(*mm->mm_qv));
	return mm_init(mm, current, current_user_ns());
}

struct mm_struct *dup_mm(struct task_struct *tsk, struct mm_struct *oldmm)
{
	struct mm_struct *mm = allocate_mm();
	if (!mm)
		return nullptr;
	memcpy(static_cast<void *>(mm), oldmm, sizeof(*mm));
	mm->mm_qv = mm_qv_of(mm);
	memcpy(mm->mm_qv, oldmm->mm_qv, sizeof(*mm->mm_qv));
	// The copy stays in the user namespace of the one it copies.
	if (!mm_init(mm, tsk, mm->user_ns))
		return nullptr;
	if (dup_mmap(mm, oldmm))
		goto free_pt;
	mm->hiwater_rss = get_mm_rss(mm);
	mm->hiwater_vm = mm->total_vm;
	// PENDING(module): a reference on the module of mm->binfmt; every
	// executable format is built in until modules load.
	return mm;

free_pt:
	// The release must not drop a format reference nobody took, nor
	// charge a task that does not own the copy.
	mm->binfmt = nullptr;
	mm->owner = nullptr;
	mmput(mm);
	return nullptr;
}

void __mmdrop(struct mm_struct *mm)
{
	BUG_ON(mm == &init_mm);
	WARN_ON_ONCE(mm == current->mm);
	WARN_ON_ONCE(mm == current->active_mm);
	pgd_free(mm, reinterpret_cast<pgd_t *>(mm->pgd));
	// No MMU notifier can subscribe to an address space yet.
	check_mm(mm);
	// PENDING(task): dropping the reference on user_ns.
	free_mm(mm);
}

void mmdrop_async(struct mm_struct *mm)
{
	if (unlikely(atomic_dec_and_test(&mm->mm_count))) {
		INIT_WORK(&mm->async_put_work, mmdrop_async_fn);
		schedule_work(&mm->async_put_work);
	}
}

void mmput(struct mm_struct *mm)
{
	cond_resched();
	if (atomic_dec_and_test(&mm->mm_users))
		__mmput(mm);
}

void mmput_async(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_users)) {
		INIT_WORK(&mm->async_put_work, mmput_async_fn);
		schedule_work(&mm->async_put_work);
	}
}

/*
 * Callers serialise changes of one address space's executable (exec
 * owns the new address space; the final release is its last user), so
 * the old pointer may be read without RCU.
 */
void set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file)
{
	struct file *old_exe_file = rcu_dereference_raw(mm->exe_file);
	// PENDING(vfs): a reference on new_exe_file first (get_file) and
	// dropping the one on old_exe_file after the switch (fput). Files are
	// not counted yet and none is ever freed.
	rcu_assign_pointer(mm->exe_file, new_exe_file);
	(void)old_exe_file;
}

struct file *get_mm_exe_file(struct mm_struct *mm)
{
	rcu_read_lock();
	struct file *exe_file = rcu_dereference(mm->exe_file);
	// PENDING(vfs): the reference (get_file_rcu, which fails for a file
	// whose count already reached 0). No file is ever freed yet.
	rcu_read_unlock();
	return exe_file;
}

} // extern "C"
