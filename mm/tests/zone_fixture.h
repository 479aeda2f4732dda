/*
 * A memory node of its own for page-allocator tests: node 7, whose zones
 * hold whole pageblocks (order-13 blocks, 512 MB each) of real memory lent
 * by the page allocator. The node is not online, so nothing but the test
 * allocates from it, and its free lists start in a known state: every
 * lent block free, whole, of type MIGRATE_MOVABLE. Mobility grouping is
 * on while the node exists, also on machines too small to use it.
 *
 *	scoped_test_node n(t, 0, 1);       // one Normal pageblock
 *	if (!n.ok()) { ktest_skip(t, "..."); return; }
 *	struct page *p = n.alloc(GFP_KERNEL, 3);
 *	...
 *	__free_pages(p, 3);
 *
 * Pages freed while the node exists go back to its zones (their descriptors
 * say node 7). At scope end every lent block must be whole and free again;
 * the destructor reports a block that is not, leaves it lent (its pages may
 * still be in use) and returns the others. One node at a time.
 */
#pragma once

#include "../internal.h"

struct ktest;

class scoped_test_node {
public:
	static constexpr int nid = 7;
	static constexpr unsigned int max_blocks = 4;

	/* Pageblocks per zone: DMA32, Normal, Movable. */
	scoped_test_node(struct ktest *t, unsigned int dma32_blocks, unsigned int normal_blocks,
			 unsigned int movable_blocks = 0);
	~scoped_test_node();

	scoped_test_node(const scoped_test_node &) = delete;
	scoped_test_node &operator=(const scoped_test_node &) = delete;

	/*
	 * False when the allocator could not lend enough whole pageblocks: skip
	 * the test. With "ktest.expect.test_node=1" that also fails the test.
	 */
	bool ok() const { return ok_; }
	pg_data_t *pgdat() const { return pgdat_; }
	struct zone *zone(enum zone_type type) const { return &pgdat_->node_zones[type]; }
	/* The first page of the i-th lent block of a zone. */
	struct page *block(enum zone_type type, unsigned int i) const { return blocks_[type][i]; }

	/* An allocation from this node only (no fallback to other nodes, no warning). */
	struct page *alloc(gfp_t gfp, unsigned int order);
	/* The node's zonelist and a context for calling the allocator's inner steps. */
	struct alloc_context context(gfp_t gfp);

	/* Gives every zone of the node per-CPU lists with these limits. */
	void set_pcp(int high, int batch);
	/* Returns every page on the node's per-CPU lists to its free lists. */
	void drain_pcp();

	/* Read without the zone lock: only the test allocates from the node. */
	unsigned long nr_free(enum zone_type type, unsigned int order) const
	{
		return racy_read(zone(type)->free_area[order].nr_free);
	}

private:
	bool lend(enum zone_type type, unsigned int count);
	void give_back(enum zone_type type);

	struct ktest *t_;
	bool ok_ = false;
	pg_data_t *pgdat_;
	nodemask_t mask_;
	struct page *blocks_[MAX_NR_ZONES][max_blocks] = {};
	unsigned int nr_blocks_[MAX_NR_ZONES] = {};
	bool own_pcp_ = false;
	int saved_grouping_disabled_;
};
