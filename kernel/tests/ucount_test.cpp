/*
 * User counts: a charge counts once at every level up the chain of
 * namespaces against each level's limit, and a refusal at any level
 * leaves every counter as it was. The namespaces here are the test's
 * own; the chain ends at the first without a charge of its own.
 */
#include <tovek/ktest.h>
#include <tovek/sched/signal.h>
#include <tovek/user_namespace.h>

namespace {
/* A top namespace, a child owned by uid 10 and a grandchild owned by uid 20. */
struct ns_chain {
	struct user_namespace top, mid, leaf;

	ns_chain(int top_max, int mid_max, int leaf_max) : top(), mid(), leaf()
	{
		mid.parent = &top;
		mid.owner = KUIDT_INIT(10);
		leaf.parent = &mid;
		leaf.owner = KUIDT_INIT(20);
		for (int i = 0; i < UCOUNT_COUNTS; i++) {
			top.ucount_max[i] = top_max;
			mid.ucount_max[i] = mid_max;
			leaf.ucount_max[i] = leaf_max;
		}
		// The charges that made the two namespaces, as their creation takes them.
		top.ucount_max[UCOUNT_USER_NAMESPACES] = 10;
		mid.ucount_max[UCOUNT_USER_NAMESPACES] = 10;
		mid.ucounts = inc_ucount(&top, mid.owner, UCOUNT_USER_NAMESPACES);
		leaf.ucounts = inc_ucount(&mid, leaf.owner, UCOUNT_USER_NAMESPACES);
	}
	~ns_chain()
	{
		if (leaf.ucounts)
			dec_ucount(leaf.ucounts, UCOUNT_USER_NAMESPACES);
		if (mid.ucounts)
			dec_ucount(mid.ucounts, UCOUNT_USER_NAMESPACES);
	}
	ns_chain(const ns_chain &) = delete;
	ns_chain &operator=(const ns_chain &) = delete;
};

constexpr enum ucount_type KIND = UCOUNT_UTS_NAMESPACES;

int level_count(struct ucounts *uc) { return atomic_read(&uc->ucount[KIND]); }
} // namespace

KTEST(ucount, a_charge_counts_once_at_every_level)
{
	ns_chain c(5, 5, 5);
	ASSERT_TRUE(c.mid.ucounts && c.leaf.ucounts);
	struct ucounts *uc = inc_ucount(&c.leaf, KUIDT_INIT(30), KIND);
	ASSERT_TRUE(uc != nullptr);
	EXPECT_TRUE(uc->ns == &c.leaf);
	EXPECT_EQ(level_count(uc), 1);
	EXPECT_EQ(level_count(c.leaf.ucounts), 1);
	EXPECT_EQ(level_count(c.mid.ucounts), 1);
	// The same (ns, uid) is one entry.
	struct ucounts *again = inc_ucount(&c.leaf, KUIDT_INIT(30), KIND);
	EXPECT_TRUE(again == uc);
	EXPECT_EQ(level_count(c.mid.ucounts), 2);
	dec_ucount(again, KIND);
	dec_ucount(uc, KIND);
	EXPECT_EQ(level_count(c.leaf.ucounts), 0);
	EXPECT_EQ(level_count(c.mid.ucounts), 0);
}

KTEST(ucount, a_limit_of_0_refuses_every_charge_of_that_kind)
{
	struct user_namespace ns = {};
	ns.ucount_max[UCOUNT_IPC_NAMESPACES] = 1;
	for (int i = 0; i < 3; i++)
		EXPECT_TRUE(inc_ucount(&ns, KUIDT_INIT(1), KIND) == nullptr);
	struct ucounts *uc = inc_ucount(&ns, KUIDT_INIT(1), UCOUNT_IPC_NAMESPACES);
	ASSERT_TRUE(uc != nullptr);
	EXPECT_EQ(atomic_read(&uc->ucount[KIND]), 0);
	EXPECT_TRUE(inc_ucount(&ns, KUIDT_INIT(1), UCOUNT_IPC_NAMESPACES) == nullptr);
	dec_ucount(uc, UCOUNT_IPC_NAMESPACES);
}

KTEST(ucount, a_refusal_at_the_top_gives_back_the_lower_levels)
{
	ns_chain c(1, 10, 10);
	ASSERT_TRUE(c.mid.ucounts && c.leaf.ucounts);
	struct ucounts *first = inc_ucount(&c.leaf, KUIDT_INIT(30), KIND);
	ASSERT_TRUE(first != nullptr);
	// Another user of the leaf: its own entry and the middle level pass, the top refuses.
	EXPECT_TRUE(inc_ucount(&c.leaf, KUIDT_INIT(31), KIND) == nullptr);
	EXPECT_EQ(level_count(first), 1);
	EXPECT_EQ(level_count(c.leaf.ucounts), 1);
	EXPECT_EQ(level_count(c.mid.ucounts), 1);
	dec_ucount(first, KIND);
	struct ucounts *later = inc_ucount(&c.leaf, KUIDT_INIT(31), KIND);
	ASSERT_TRUE(later != nullptr);
	EXPECT_EQ(level_count(later), 1);
	dec_ucount(later, KIND);
}

KTEST(ucount, a_lowered_limit_refuses_new_charges_and_takes_nothing_back)
{
	struct user_namespace ns = {};
	ns.ucount_max[KIND] = 2;
	struct ucounts *a = inc_ucount(&ns, KUIDT_INIT(2), KIND);
	struct ucounts *b = inc_ucount(&ns, KUIDT_INIT(2), KIND);
	ASSERT_TRUE(a && b);
	ns.ucount_max[KIND] = 1;
	EXPECT_TRUE(inc_ucount(&ns, KUIDT_INIT(2), KIND) == nullptr);
	EXPECT_EQ(atomic_read(&a->ucount[KIND]), 2);
	dec_ucount(b, KIND);
	EXPECT_TRUE(inc_ucount(&ns, KUIDT_INIT(2), KIND) == nullptr);
	dec_ucount(a, KIND);
	struct ucounts *c = inc_ucount(&ns, KUIDT_INIT(2), KIND);
	EXPECT_TRUE(c != nullptr);
	if (c)
		dec_ucount(c, KIND);
}

KTEST(ucount, the_initial_namespace_allows_half_the_thread_limit)
{
	for (int max : init_user_ns.ucount_max)
		EXPECT_EQ(max, max_threads / 2);
	EXPECT_GE(max_threads / 2, 1);
}
