/*
 * Page flags (the low bits of page->flags), page types, compound pages
 * and the reference count of a page.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/compiler.h>
#include <tovek/mm_types.h>
#include <asm/bitops.h>

enum pageflags {
	PG_locked = 0,
	PG_error = 1,
	PG_referenced = 2,
	PG_uptodate = 3,
	PG_dirty = 4,
	PG_lru = 5,
	PG_active = 6,
	PG_waiters = 7,
	PG_slab = 8,
	PG_owner_priv_1 = 9,
	PG_arch_1 = 10,
	PG_reserved = 11,
	PG_private = 12,
	PG_private_2 = 13,
	PG_writeback = 14,
	PG_head = 15,
	PG_mappedtodisk = 16,
	PG_reclaim = 17,
	PG_swapbacked = 18,
	PG_unevictable = 19,
	PG_mlocked = 20,
	PG_hwpoison = 21,
	PG_young = 22,
	PG_idle = 23,
	PG_workingset = 24,
	__NR_PAGEFLAGS = 25,

	/* Bits with a second meaning on pages that cannot have the first. */
	PG_swapcache = PG_owner_priv_1,
	/* On the first tail page of a compound page. */
	PG_double_map = PG_private_2,
};

/* Every page-flag bit. */
#define PAGEFLAGS_MASK ((1UL << __NR_PAGEFLAGS) - 1)

#define PAGE_FLAGS_CHECK_AT_FREE                                                           \
	(1UL << PG_locked | 1UL << PG_lru | 1UL << PG_active | 1UL << PG_slab |             \
	 1UL << PG_reserved | 1UL << PG_private | 1UL << PG_private_2 | 1UL << PG_writeback | \
	 1UL << PG_unevictable | 1UL << PG_mlocked)
#define PAGE_FLAGS_CHECK_AT_PREP (PAGEFLAGS_MASK & ~(1UL << PG_hwpoison))
static_assert(PAGE_FLAGS_CHECK_AT_FREE == 0x187961 && PAGE_FLAGS_CHECK_AT_PREP == 0x1dfffff,
	      "the free and allocation checks test these bits");

/* Atomic forms for pages others may see; __ forms for pages only we hold. */
#define PAGEFLAG_OPS(name, bit)                                                        \
	static inline bool Page##name(const struct page *page)                         \
	{                                                                              \
		return test_bit(bit, &page->flags);                                    \
	}                                                                              \
	static inline void SetPage##name(struct page *page) { set_bit(bit, &page->flags); } \
	static inline void ClearPage##name(struct page *page) { clear_bit(bit, &page->flags); } \
	static inline void __SetPage##name(struct page *page) { page->flags |= 1UL << (bit); } \
	static inline void __ClearPage##name(struct page *page) { page->flags &= ~(1UL << (bit)); }

PAGEFLAG_OPS(Locked, PG_locked)
PAGEFLAG_OPS(LRU, PG_lru)
PAGEFLAG_OPS(Slab, PG_slab)
PAGEFLAG_OPS(Reserved, PG_reserved)
PAGEFLAG_OPS(Private, PG_private)
PAGEFLAG_OPS(Writeback, PG_writeback)
PAGEFLAG_OPS(Head, PG_head)
PAGEFLAG_OPS(HWPoison, PG_hwpoison)
PAGEFLAG_OPS(Mlocked, PG_mlocked)
PAGEFLAG_OPS(Unevictable, PG_unevictable)
PAGEFLAG_OPS(DoubleMap, PG_double_map)
#undef PAGEFLAG_OPS

/*
 * Page types live inverted in page_type: the top nibble 0xf says a type
 * may be present (so an ordinary _mapcount of -1 has none), and a type is
 * set by clearing its bit.
 */
#define PAGE_TYPE_BASE 0xf0000000u
#define PG_buddy 0x00000080u

static inline bool PageBuddy(const struct page *page)
{
	return (page->page_type & (PAGE_TYPE_BASE | PG_buddy)) == PAGE_TYPE_BASE;
}

static inline void __SetPageBuddy(struct page *page)
{
	page->page_type &= ~PG_buddy;
}

static inline void __ClearPageBuddy(struct page *page)
{
	page->page_type |= PG_buddy;
}

/* What the mapping of every tail page holds. */
#define TAIL_MAPPING (reinterpret_cast<void *>(0xdead000000000400UL))

/* Low bits of mapping: an anonymous page, or a non-LRU page migration can move. */
#define PAGE_MAPPING_ANON 0x1UL
#define PAGE_MAPPING_MOVABLE 0x2UL
#define PAGE_MAPPING_FLAGS (PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE)

static inline unsigned long page_mapping_flags(const struct page *page)
{
	return reinterpret_cast<unsigned long>(page->mapping) & PAGE_MAPPING_FLAGS;
}

/* The destructor index of compound pages from the page allocator. */
enum compound_dtor_id {
	NULL_COMPOUND_DTOR = 0,
	COMPOUND_PAGE_DTOR = 1,
	NR_COMPOUND_DTORS,
};

static inline bool PageTail(const struct page *page)
{
	return READ_ONCE(page->compound_head) & 1;
}

static inline bool PageCompound(const struct page *page)
{
	return PageHead(page) || PageTail(page);
}

static inline struct page *compound_head(struct page *page)
{
	unsigned long head = READ_ONCE(page->compound_head);
	return (head & 1) ? reinterpret_cast<struct page *>(head - 1) : page;
}

static inline void set_compound_head(struct page *tail, struct page *head)
{
	WRITE_ONCE(tail->compound_head, reinterpret_cast<unsigned long>(head) + 1);
}

static inline void clear_compound_head(struct page *page)
{
	WRITE_ONCE(page->compound_head, 0UL);
}

/* The order of a compound head page; 0 for any other page. */
static inline unsigned int compound_order(struct page *page)
{
	if (!PageHead(page))
		return 0;
	return page[1].compound_order;
}

/* The reference count. */
static inline int page_ref_count(const struct page *page)
{
	return atomic_read(&page->_refcount);
}

static inline int page_count(struct page *page)
{
	return atomic_read(&compound_head(page)->_refcount);
}

static inline void set_page_count(struct page *page, int v)
{
	atomic_set(&page->_refcount, v);
}

static inline void set_page_refcounted(struct page *page)
{
	set_page_count(page, 1);
}

static inline void page_ref_inc(struct page *page)
{
	atomic_inc(&page->_refcount);
}

static inline bool page_ref_dec_and_test(struct page *page)
{
	return atomic_dec_and_test(&page->_refcount);
}

static inline int page_mapcount_raw(const struct page *page)
{
	return atomic_read(&page->_mapcount);
}

static inline void page_mapcount_reset(struct page *page)
{
	atomic_set(&page->_mapcount, -1);
}

static inline unsigned long page_private(const struct page *page)
{
	return page->private_;
}

static inline void set_page_private(struct page *page, unsigned long v)
{
	page->private_ = v;
}
