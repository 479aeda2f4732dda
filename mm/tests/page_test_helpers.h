/*
 * What the page-allocator tests share: skipping when no test node could be
 * lent, filling an array with order-0 pages, a node whose own per-CPU lists
 * start empty, setting the high-atomic reserve, putting back a global a
 * test changes, and masking interrupts for a scope.
 */
#pragma once

#include "zone_fixture.h"

#include <tovek/ktest.h>
#include <tovek/string.h>
#include <asm/irqflags.h>

/* Movable requests match the lent blocks' type: nothing is stolen or retyped. */
constexpr gfp_t TEST_GFP = GFP_KERNEL | __GFP_MOVABLE;

/* Ends the test as skipped when the allocator could not lend the node its memory. */
#define SKIP_WITHOUT_NODE(n)                                         \
	do {                                                         \
		if (!(n).ok()) {                                     \
			ktest_skip(t, "not enough free pageblocks"); \
			return;                                      \
		}                                                    \
	} while (0)

/* Fills pages with order-0 pages of the node; false when one could not be had. */
template <unsigned long N>
bool alloc_each(scoped_test_node &n, struct page *(&pages)[N])
{
	for (auto &p : pages) {
		p = n.alloc(TEST_GFP, 0);
		if (!p)
			return false;
	}
	return true;
}

/*
 * The set-up of the per-CPU list tests: a test node of one Normal
 * pageblock, N order-0 pages of it taken while its zones were still on the
 * boot lists, then lists of the node's own with the given limits, empty.
 *
 *	pcp_test_node<6> n(t, 100, 1);
 *	SKIP_WITHOUT_PAGES(n);
 *	__free_pages(n.pages[0], 0);
 *	EXPECT_EQ(n.pcp->count, 1);
 */
template <unsigned long N>
class pcp_test_node : public scoped_test_node {
public:
	pcp_test_node(struct ktest *t, int high, int batch) : scoped_test_node(t, 0, 1)
	{
		if (!ok() || !alloc_each(*this, pages))
			return;
		have_pages = true;
		set_pcp(high, batch);
		pcp = this_cpu_zone_pcp(normal);
	}

	/* Frees every taken page, in order. */
	void free_all()
	{
		for (auto p : pages)
			__free_pages(p, 0);
	}

	struct zone *const normal = zone(ZONE_NORMAL);
	struct page *pages[N] = {};
	/* False when a page could not be had: the test fails. */
	bool have_pages = false;
	/* This CPU's list of the Normal zone. */
	struct per_cpu_pages *pcp = nullptr;
};

/* Ends the test as skipped without the node, as failed without its pages. */
#define SKIP_WITHOUT_PAGES(n)                     \
	do {                                      \
		SKIP_WITHOUT_NODE(n);             \
		ASSERT_TRUE((n).have_pages);      \
	} while (0)

/* Sets the zone's high-atomic reserve count, under the zone lock like the allocator's own writes. */
inline void set_highatomic_reserve(struct zone *zone, unsigned long pages)
{
	spin_irqsave_guard g(&zone->lock);
	zone->nr_reserved_highatomic = pages;
}

/* Gives a variable (arrays too) its value back at scope end. */
template <typename T>
class scoped_restore {
public:
	explicit scoped_restore(T &var) : var_(var) { memcpy(&saved_, &var, sizeof(T)); }
	scoped_restore(T &var, const T &value) : scoped_restore(var) { var = value; }
	~scoped_restore() { memcpy(&var_, &saved_, sizeof(T)); }

	scoped_restore(const scoped_restore &) = delete;
	scoped_restore &operator=(const scoped_restore &) = delete;

private:
	T &var_;
	T saved_;
};

/* Masks interrupts for its scope, as the callers of a zone's inner steps do. */
class scoped_irqs_off {
public:
	scoped_irqs_off() : flags_(arch_local_irq_save()) {}
	~scoped_irqs_off() { arch_local_irq_restore(flags_); }

	scoped_irqs_off(const scoped_irqs_off &) = delete;
	scoped_irqs_off &operator=(const scoped_irqs_off &) = delete;

private:
	unsigned long flags_;
};
