/*
 * Tearing down every region of an address space when its last user goes.
 */
#include <tovek/mm.h>
#include <tovek/rwsem.h>
#include <tovek/sched.h>
#include <tovek/sched/mm.h>
#include "mm_struct_internal.h"

/*
 * PENDING(vma): unmapping the regions' pages and freeing the page tables
 * below the root (unmap_vmas, free_pgtables), and returning the overcommit
 * charge. Until mappings exist no address space that reaches here has a
 * page table below its root or an accounted region: fork refuses to copy
 * either.
 */
extern "C" void exit_mmap(struct mm_struct *mm)
{
	down_write(&mm->mmap_lock);
	struct vm_area_struct *vma = mm->mmap;
	mm->mmap = nullptr;
	mm->mm_rb = RB_ROOT;
	while (vma) {
		struct vm_area_struct *next = vma->vm_next;
		if (vma->vm_ops && vma->vm_ops->close)
			vma->vm_ops->close(vma);
		// PENDING(vfs): the region's file reference (fput).
		vm_area_free(vma);
		mm->map_count--;
		vma = next;
		cond_resched();
	}
	up_write(&mm->mmap_lock);
}
