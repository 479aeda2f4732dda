/*
 * Huge pages of user memory: the size classes and the architecture's
 * operations on their page-table entries.
 * PENDING(hugetlb): the hugetlb subsystem (pools, hugetlbfs, reservations); only
 * what the architecture's half needs is here.
 */
#pragma once

#include <tovek/types.h>
#include <asm/memory.h>
#include <asm/hugetlb.h>

/* One huge page size class. */
struct hstate {
	unsigned int order;
};

static inline unsigned int huge_page_order(const struct hstate *h)
{
	return h->order;
}

static inline unsigned int huge_page_shift(const struct hstate *h)
{
	return h->order + PAGE_SHIFT;
}

static inline unsigned long huge_page_size(const struct hstate *h)
{
	return PAGE_SIZE << h->order;
}

struct vm_area_struct;

/*
 * The size class of a huge-page region, which its hugetlbfs file carries.
 * PENDING(hugetlb): hugetlbfs; no region can be a huge-page one until it exists.
 */
static inline struct hstate *hstate_vma(struct vm_area_struct *)
{
	return nullptr;
}

extern "C" {
bool arch_hugetlb_migration_supported(struct hstate *h);
}
