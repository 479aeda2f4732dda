/*
 * The reverse map of anonymous memory: which regions may map the pages of
 * an anon_vma, and the map counts of the pages themselves.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/list.h>
#include <tovek/rbtree_types.h>
#include <tovek/rwsem.h>
#include <tovek/types.h>

struct vm_area_struct;

/*
 * The owner of anonymous pages of one fork tree. Only the root's rwsem is
 * ever taken: locking any anon_vma locks its root.
 */
struct anon_vma {
	struct anon_vma *root;
	struct rw_semaphore rwsem;
	/* Keeps the object (not its pages) alive; every child holds one on its root. */
	atomic_t refcount;
	/* anon_vmas naming this one as parent, plus the root's self-link. */
	unsigned int num_children;
	struct anon_vma *parent;
	/* anon_vma_chain links keyed by their region's page-offset range. */
	struct rb_root_cached rb_root;
	/* Regions whose anon_vma points here. */
	unsigned long num_active_vmas;
};

/* One link between a region and an anon_vma it may hold pages of. */
struct anon_vma_chain {
	struct vm_area_struct *vma;
	struct anon_vma *anon_vma;
	/* In the region's list, newest first: the root's link is last. */
	struct list_head same_vma;
	struct rb_node rb;
	unsigned long rb_subtree_last;
};
