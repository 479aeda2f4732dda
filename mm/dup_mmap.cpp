/*
 * Copying an address space's regions at fork. Each region of the parent,
 * in address order, becomes a region of the child, appended to its list
 * and linked into its tree; its page tables are copied so that both sides
 * share the pages copy-on-write.
 */
#include <asm/tlbflush.h>
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/mm.h>
#include <tovek/rbtree.h>
#include <tovek/rcupdate.h>
#include <tovek/rwsem.h>
#include <tovek/sched.h>
#include <tovek/sched/mm.h>
#include "mm_struct_internal.h"

namespace {

/*
 * PENDING(vma): the overcommit count (security_vm_enough_memory_mm). Nothing
 * can charge it yet, so no region should carry VM_ACCOUNT; one that does
 * would have to be charged, and is refused rather than copied uncharged.
 */
int charge_region(struct mm_struct *, struct vm_area_struct *vma)
{
	if (WARN_ONCE(vma->vm_flags & VM_ACCOUNT, "fork: cannot charge an accounted region yet\n"))
		return -ENOMEM;
	return 0;
}

/*
 * PENDING(vma): anon_vma_fork (the reverse map). Until it exists a region
 * with anonymous pages cannot be linked into the child's reverse map, so
 * the fork fails instead of sharing pages the child could not find again.
 */
int fork_anon_vma(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
	if (!pvma->anon_vma)
		return 0;
	WARN_ONCE(1, "fork: cannot copy the reverse map of a region yet\n");
	return -ENOMEM;
}

/*
 * PENDING(vfs): the file side of a copy (a file reference, the inode's
 * write count, the mapping's interval tree). A file region copied without
 * them would escape truncation, so the fork fails instead.
 */
int link_file_region(struct vm_area_struct *tmp, struct vm_area_struct *)
{
	if (!tmp->vm_file)
		return 0;
	WARN_ONCE(1, "fork: cannot copy a file region yet\n");
	return -ENOMEM;
}

/*
 * PENDING(vma): copy_page_range (page-table copy). A region whose entries
 * fork must copy (anonymous pages, PFN and mixed maps, hugetlb) fails the
 * fork; any other refills from its file or as zeroes on first touch, so
 * there is nothing to copy.
 */
int copy_region_tables(struct vm_area_struct *dst, struct vm_area_struct *src)
{
	if (!(src->vm_flags & (VM_HUGETLB | VM_PFNMAP | VM_MIXEDMAP)) && !src->anon_vma)
		return 0;
	WARN_ONCE(1, "fork: cannot copy the page tables of a region yet\n");
	return -ENOMEM;
}

/*
 * Links vma at *rb_link below rb_parent. Copies arrive in address order,
 * so the caller's link is always the right child of the previous copy.
 * PENDING(vma): the free-gap augmentation of the tree (rb_subtree_gap).
 */
void link_region_rb(struct mm_struct *mm, struct vm_area_struct *vma, struct rb_node **rb_link,
		    struct rb_node *rb_parent) __must_hold(mm->mmap_lock)
{
	if (!vma->vm_next)
		mm->highest_vm_end = vma->vm_end;
	rb_link_node(&vma->vm_rb, rb_parent, rb_link);
	vma->rb_subtree_gap = 0;
	rb_insert_color(&vma->vm_rb, &mm->mm_rb);
}

} // namespace

/*
 * Regions already copied when a step fails stay in mm: the caller's mmput
 * tears them down. uprobes, KSM, khugepaged, userfaultfd and memory
 * policies have no state to copy: none of them exists.
 */
extern "C" int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm)
{
	if (down_write_killable(&oldmm->mmap_lock))
		return -EINTR;
	down_write(&mm->mmap_lock);

	int retval = 0;
	// The reference get_mm_exe_file took is the copy's own.
	rcu_assign_pointer(mm->exe_file, get_mm_exe_file(oldmm));
	mm->total_vm = oldmm->total_vm;
	mm->data_vm = oldmm->data_vm;
	mm->exec_vm = oldmm->exec_vm;
	mm->stack_vm = oldmm->stack_vm;

	struct rb_node **rb_link = &mm->mm_rb.rb_node;
	struct rb_node *rb_parent = nullptr;
	struct vm_area_struct **pprev = &mm->mmap;
	struct vm_area_struct *prev = nullptr;
	for (struct vm_area_struct *mpnt = oldmm->mmap; mpnt; mpnt = mpnt->vm_next) {
		if (mpnt->vm_flags & VM_DONTCOPY) {
			vm_stat_account(mm, mpnt->vm_flags, -static_cast<long>(vma_pages(mpnt)));
			continue;
		}
		if (fatal_signal_pending(current)) {
			retval = -EINTR;
			break;
		}
		retval = charge_region(oldmm, mpnt);
		if (retval)
			break;
		struct vm_area_struct *tmp = vm_area_dup(mpnt);
		if (!tmp) {
			retval = -ENOMEM;
			break;
		}
		tmp->vm_mm = mm;
		if (tmp->vm_flags & VM_WIPEONFORK)
			tmp->anon_vma = nullptr;  // its anonymous memory starts empty
		else
			retval = fork_anon_vma(tmp, mpnt);
		if (!retval)
			retval = link_file_region(tmp, mpnt);
		if (retval) {
			vm_area_free(tmp);
			retval = -ENOMEM;
			break;
		}
		// Locks are not inherited.
		tmp->vm_flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
		// PENDING(hugetlb): reset_vma_resv_huge_pages; a hugetlb region
		// fails at the table copy below before anything uses its reserve.

		*pprev = tmp;
		pprev = &tmp->vm_next;
		tmp->vm_prev = prev;
		prev = tmp;
		link_region_rb(mm, tmp, rb_link, rb_parent);
		rb_link = &tmp->vm_rb.rb_right;
		rb_parent = &tmp->vm_rb;
		mm->map_count++;

		if (!(tmp->vm_flags & VM_WIPEONFORK))
			retval = copy_region_tables(tmp, mpnt);
		if (tmp->vm_ops && tmp->vm_ops->open)
			tmp->vm_ops->open(tmp);
		if (retval)
			break;
	}

	up_write(&mm->mmap_lock);
	// The parent's pages became copy-on-write.
	tlb_flush_asid(oldmm);
	up_write(&oldmm->mmap_lock);
	return retval;
}
