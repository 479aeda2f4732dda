/*
 * Region records: allocated from the "vm_area_struct" cache, copied at
 * fork and split, freed when unmapped.
 */
#include <tovek/gfp.h>
#include <tovek/list.h>
#include <tovek/sched/mm.h>
#include <tovek/slab.h>
#include <tovek/string.h>

extern "C" {
struct kmem_cache *vm_area_cachep;

const struct vm_operations_struct dummy_vm_ops = {};

struct vm_area_struct *vm_area_alloc(struct mm_struct *mm)
{
	auto *vma = static_cast<struct vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
	if (vma) {
		vma->vm_mm = mm;
		vma->vm_ops = &dummy_vm_ops;
		INIT_LIST_HEAD(&vma->anon_vma_chain);
	}
	return vma;
}

/*
 * The copy is on no list yet. Its anon_vma pointer stays as copied: the
 * caller resolves it by linking the copy into the reverse map.
 */
struct vm_area_struct *vm_area_dup(struct vm_area_struct *orig)
{
	auto *vma = static_cast<struct vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
	if (vma) {
		*vma = *orig;
		vma->vm_next = nullptr;
		vma->vm_prev = nullptr;
		INIT_LIST_HEAD(&vma->anon_vma_chain);
	}
	return vma;
}

void vm_area_free(struct vm_area_struct *vma)
{
	kmem_cache_free(vm_area_cachep, vma);
}
}
