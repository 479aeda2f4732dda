/*
 * What the page-allocator tests share: skipping when no test node could be
 * lent, filling an array with order-0 pages, putting back a global a test
 * changes, and masking interrupts for a scope.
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
