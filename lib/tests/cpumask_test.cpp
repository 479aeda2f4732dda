/*
 * CPU masks: wrapping walks, single-CPU masks from the shared table, the
 * boot-time state masks, spreading, off-stack masks and the text forms;
 * node masks and their wrapping and random choice.
 */
#include "../../mm/tests/memblock_fixture.h"
#include <asm/memory.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/memblock.h>
#include <tovek/nodemask.h>
#include <tovek/sched/isolation.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/topology.h>

namespace {

/* A mask of exactly the listed CPUs. */
template <size_t N>
void make_mask(struct cpumask *m, const unsigned int (&cpus)[N])
{
	cpumask_clear(m);
	for (unsigned int c : cpus)
		cpumask_set_cpu(c, m);
}

constexpr unsigned int NONE = ~0U; // any value at or past nr_cpu_ids

/*
 * The cases use CPU numbers far past the machine's: nr_cpu_ids is widened
 * for them while no other CPU runs, which would walk masks by it meanwhile.
 */
struct wide_cpu_ids {
	unsigned int saved = nr_cpu_ids;
	bool ok = nr_cpu_ids == NR_CPUS || num_online_cpus() == 1;
	wide_cpu_ids()
	{
		if (ok)
			nr_cpu_ids = NR_CPUS;
	}
	~wide_cpu_ids() { nr_cpu_ids = saved; }
};

#define NEEDS_WIDE_CPU_IDS()                                                            \
	wide_cpu_ids wide;                                                              \
	if (!wide.ok)                                                                   \
		return ktest_skip(t, "other CPUs run: nr_cpu_ids cannot be widened")

} // namespace

static const struct {
	int n, start;
	bool wrap;
	unsigned int want;
} next_wrap_cases[] = {
	{ 5, 6, false, 7 },
	{ 7, 6, true, 2 },	// wraps to the first CPU
	{ 2, 6, true, NONE },	// the walk has come round to start
	{ -1, 0, false, 2 },
	{ 7, 6, false, 2 },
	{ 2, 6, false, 7 },
	{ 1, 2, true, NONE },	// start itself is reached again
};

KTEST_TABLE(cpumask, next_wrap, next_wrap_cases, c)
{
	NEEDS_WIDE_CPU_IDS();
	cpumask_t m;
	make_mask(&m, { 2U, 7U });
	unsigned int got = cpumask_next_wrap(c.n, &m, c.start, c.wrap);
	if (c.want == NONE)
		EXPECT_GE(got, nr_cpu_ids);
	else
		EXPECT_EQ(got, c.want);
}

KTEST(cpumask, next_wrap_of_an_empty_mask_ends)
{
	NEEDS_WIDE_CPU_IDS();
	cpumask_t m;
	cpumask_clear(&m);
	// A start no walk can reach must not make the search go round for ever.
	EXPECT_GE(cpumask_next_wrap(-1, &m, static_cast<int>(nr_cpu_ids) + 5, false), nr_cpu_ids);
	EXPECT_GE(cpumask_next_wrap(3, &m, 3, true), nr_cpu_ids);
	unsigned int cpu, seen = 0;
	for_each_cpu_wrap(cpu, &m, 5)
		seen++;
	EXPECT_EQ(seen, 0U);
}

KTEST(cpumask, for_each_cpu_wrap_visits_each_once_from_start)
{
	NEEDS_WIDE_CPU_IDS();
	cpumask_t m;
	make_mask(&m, { 2U, 6U, 7U, 4095U });
	const unsigned int want[] = { 6, 7, 4095, 2 };
	unsigned int cpu, i = 0;
	for_each_cpu_wrap(cpu, &m, 6) {
		ASSERT_TRUE(i < ARRAY_SIZE(want));
		EXPECT_EQ(cpu, want[i++]);
	}
	EXPECT_EQ(i, ARRAY_SIZE(want));

	i = 0;
	for_each_cpu(cpu, &m)
		i++;
	EXPECT_EQ(i, 4U);
	cpumask_t other;
	make_mask(&other, { 6U, 4095U, 9U });
	i = 0;
	for_each_cpu_and(cpu, &m, &other) {
		EXPECT_TRUE(cpu == 6 || cpu == 4095);
		i++;
	}
	EXPECT_EQ(i, 2U);
}

static const unsigned int single_cpus[] = { 0, 1, 63, 64, 65, 127, 2047, 4032, 4095 };

KTEST_TABLE(cpumask, cpumask_of_holds_only_that_cpu, single_cpus, cpu)
{
	NEEDS_WIDE_CPU_IDS();
	const struct cpumask *m = cpumask_of(cpu);
	EXPECT_EQ(cpumask_weight(m), 1U);
	EXPECT_EQ(cpumask_first(m), cpu);
	EXPECT_TRUE(cpumask_test_cpu(static_cast<int>(cpu), m));
	EXPECT_EQ(cpumask_next(static_cast<int>(cpu), m), nr_cpu_ids);
}

KTEST(cpumask, boot_state_masks_hold_the_boot_cpu)
{
	// The ids end at the highest possible CPU; each state mask holds the
	// boot CPU and lies within the one before it.
	unsigned int last = 0, cpu;
	for_each_possible_cpu(cpu)
		last = cpu;
	EXPECT_EQ(nr_cpu_ids, last + 1);
	EXPECT_TRUE(cpumask_test_cpu(0, cpu_possible_mask));
	EXPECT_TRUE(cpumask_test_cpu(0, cpu_online_mask));
	EXPECT_TRUE(cpumask_test_cpu(0, cpu_present_mask));
	EXPECT_TRUE(cpumask_test_cpu(0, cpu_active_mask));
	EXPECT_TRUE(cpumask_subset(cpu_present_mask, cpu_possible_mask));
	EXPECT_TRUE(cpumask_subset(cpu_online_mask, cpu_present_mask));
	EXPECT_TRUE(cpumask_subset(cpu_active_mask, cpu_online_mask));
	EXPECT_TRUE(cpumask_empty(cpu_none_mask));
	EXPECT_TRUE(cpumask_equal(housekeeping_cpumask(HK_FLAG_DOMAIN | HK_FLAG_MANAGED_IRQ),
				  cpu_possible_mask));
	EXPECT_TRUE(cpumask_equal(cpumask_of_node(0), cpu_possible_mask));
	EXPECT_TRUE(cpumask_empty(cpumask_of_node(1)));
}

KTEST(cpumask, local_spread_stays_on_housekeeping_cpus)
{
	const unsigned int w = cpumask_weight(housekeeping_cpumask(HK_FLAG_DOMAIN | HK_FLAG_MANAGED_IRQ));
	ASSERT_TRUE(w > 0);
	for (unsigned int i = 0; i < 2 * w + 3; i++) {
		// Node CPUs first, then the rest: both orders agree on the boot set.
		unsigned int any = cpumask_local_spread(i, NUMA_NO_NODE);
		EXPECT_TRUE(cpumask_test_cpu(static_cast<int>(any), cpu_possible_mask));
		EXPECT_EQ(cpumask_local_spread(i, 0), any);
		EXPECT_EQ(cpumask_local_spread(i, 3), any);
	}
}

KTEST(cpumask, any_distribute_spreads_over_the_mask)
{
	NEEDS_WIDE_CPU_IDS();
	cpumask_t m, other;
	make_mask(&m, { 1U, 3U, 4000U });
	make_mask(&other, { 3U, 4000U, 7U });

	// Successive calls walk the mask in order and wrap.
	unsigned int first = cpumask_any_distribute(&m);
	ASSERT_TRUE(cpumask_test_cpu(static_cast<int>(first), &m));
	unsigned int prev = first, seen = 0;
	for (unsigned int round = 0; round < 6; round++) {
		unsigned int next = cpumask_any_distribute(&m);
		unsigned int want = cpumask_next(static_cast<int>(prev), &m);
		if (want >= nr_cpu_ids)
			want = cpumask_first(&m);
		EXPECT_EQ(next, want);
		if (next == 4000)
			seen++;
		prev = next;
	}
	EXPECT_EQ(seen, 2U);

	unsigned int a = cpumask_any_and_distribute(&m, &other);
	unsigned int b = cpumask_any_and_distribute(&m, &other);
	EXPECT_TRUE((a == 3 && b == 4000) || (a == 4000 && b == 3));

	// An empty mask gives none and leaves the walk where it was.
	cpumask_t empty;
	cpumask_clear(&empty);
	EXPECT_GE(cpumask_any_distribute(&empty), nr_cpu_ids);
	EXPECT_EQ(cpumask_any_and_distribute(&m, &other), a);
}

KTEST(cpumask, any_but_skips_one_cpu)
{
	NEEDS_WIDE_CPU_IDS();
	cpumask_t m;
	make_mask(&m, { 0U, 5U });
	EXPECT_EQ(cpumask_any_but(&m, 0), 5U);
	EXPECT_EQ(cpumask_any_but(&m, 5), 0U);
	EXPECT_EQ(cpumask_any_but(&m, 9), 0U);
	EXPECT_GE(cpumask_any_but(cpumask_of(0), 0), nr_cpu_ids);
}

KTEST(cpumask, set_operations)
{
	NEEDS_WIDE_CPU_IDS();
	cpumask_t a, b, d;
	make_mask(&a, { 1U, 64U, 4095U });
	make_mask(&b, { 64U, 100U });
	EXPECT_TRUE(cpumask_and(&d, &a, &b));
	EXPECT_TRUE(cpumask_equal(&d, cpumask_of(64)));
	EXPECT_TRUE(cpumask_andnot(&d, &a, &b));
	EXPECT_EQ(cpumask_weight(&d), 2U);
	cpumask_or(&d, &a, &b);
	EXPECT_EQ(cpumask_weight(&d), 4U);
	EXPECT_TRUE(cpumask_subset(&b, &d));
	EXPECT_FALSE(cpumask_subset(&a, &b));
	EXPECT_TRUE(cpumask_intersects(&a, &b));
	cpumask_copy(&d, &a);
	EXPECT_TRUE(cpumask_equal(&d, &a));
	cpumask_clear_cpu(64, &d);
	EXPECT_FALSE(cpumask_test_cpu(64, &d));
	cpumask_setall(&d);
	EXPECT_EQ(cpumask_weight(&d), nr_cpu_ids);
	EXPECT_GE(cpumask_first_zero(&d), nr_cpu_ids);
}

KTEST(cpumask, cpu_numbers_past_the_mask_are_refused)
{
	struct {
		cpumask_t m;
		unsigned long guard;
	} f;
	cpumask_clear(&f.m);
	f.guard = 0;
	unsigned long saved_taint = tainted_mask;

	ktest_capture_start();
	cpumask_set_cpu(NR_CPUS, &f.m);
	__cpumask_set_cpu(NR_CPUS + 64, &f.m);
	bool seen = cpumask_test_cpu(NR_CPUS, &f.m);
	ktest_capture_stop();
	tainted_mask = saved_taint;

	EXPECT_FALSE(seen);
	EXPECT_EQ(f.guard, 0UL);
	EXPECT_TRUE(cpumask_empty(&f.m));
	EXPECT_GE(ktest_capture_count("WARNING: "), 1);
}

KTEST(cpumask, off_stack_masks_are_sized_by_nr_cpu_ids)
{
	cpumask_var_t m;
	EXPECT_EQ(cpumask_size(), BITS_TO_LONGS(nr_cpu_ids) * sizeof(long));
	ASSERT_TRUE(zalloc_cpumask_var(&m, GFP_KERNEL));
	EXPECT_TRUE(cpumask_empty(m));
	cpumask_set_cpu(nr_cpu_ids - 1, m);
	EXPECT_EQ(cpumask_first(m), nr_cpu_ids - 1);
	free_cpumask_var(m);

	ASSERT_TRUE(alloc_cpumask_var_node(&m, GFP_KERNEL, 0));
	cpumask_copy(m, cpu_possible_mask);
	EXPECT_TRUE(cpumask_equal(m, cpu_possible_mask));
	free_cpumask_var(m);

	// Boot memory of its own: the real one belongs to the page allocator now.
	scoped_memblock boot_memory(PAGE_SIZE);
	ASSERT_TRUE(boot_memory.ok());
	alloc_bootmem_cpumask_var(&m);
	EXPECT_TRUE(m != nullptr);
	EXPECT_EQ(reinterpret_cast<unsigned long>(m) % 64, 0UL);
	EXPECT_TRUE(cpumask_empty(m));
	phys_addr_t phys = __pa(m);
	EXPECT_TRUE(memblock_is_reserved(phys));
	free_bootmem_cpumask_var(m);
	EXPECT_FALSE(memblock_is_reserved(phys));
}

namespace {
alignas(PAGE_SIZE) char pagebuf[PAGE_SIZE];
}

KTEST(cpumask, text_forms)
{
	NEEDS_WIDE_CPU_IDS();
	cpumask_t m;
	EXPECT_EQ(cpulist_parse("0-3,4095", &m), 0);
	EXPECT_EQ(cpumask_weight(&m), 5U);
	EXPECT_EQ(cpumap_print_to_pagebuf(true, pagebuf, &m), 9);
	EXPECT_STREQ(pagebuf, "0-3,4095\n");
	EXPECT_EQ(cpulist_parse("4096", &m), -ERANGE);

	// All 4,096 bits: 128 groups of eight digits.
	int len = cpumap_print_to_pagebuf(false, pagebuf, cpumask_of(0));
	EXPECT_EQ(len, 128 * 8 + 127 + 1);
	EXPECT_EQ(memcmp(pagebuf, "00000000,00000000,", 18), 0);
	EXPECT_STREQ(pagebuf + len - 10, ",00000001\n");

	EXPECT_EQ(cpumask_parse("1,00000000\n", &m), 0);
	EXPECT_TRUE(cpumask_equal(&m, cpumask_of(32)));

	char buf[16];
	memset(buf, 0, sizeof(buf));
	EXPECT_EQ(cpumap_print_list_to_buf(buf, cpumask_of(17), 0, sizeof(buf)), 4);
	EXPECT_STREQ(buf, "17\n");
}

/* ------------------------------------------------------------ node masks */

KTEST(cpumask, node_masks)
{
	nodemask_t m = NODE_MASK_NONE;
	EXPECT_EQ(node_random(&m), NUMA_NO_NODE);
	EXPECT_EQ(next_node_in(3, m), MAX_NUMNODES);
	EXPECT_EQ(first_node(m), static_cast<unsigned int>(MAX_NUMNODES));
	EXPECT_TRUE(nodes_empty(m));

	node_set(5, m);
	EXPECT_TRUE(node_isset(5, m));
	EXPECT_EQ(node_random(&m), 5);
	EXPECT_EQ(next_node_in(5, m), 5); // wraps to itself
	node_set(2, m);
	node_set(7, m);
	EXPECT_EQ(next_node_in(2, m), 5);
	EXPECT_EQ(next_node_in(7, m), 2);
	EXPECT_EQ(next_node_in(-1, m), 2);
	EXPECT_EQ(nodes_weight(m), 3U);

	// Out-of-range node numbers never reach past the one word.
	node_set(MAX_NUMNODES, m);
	EXPECT_FALSE(node_isset(MAX_NUMNODES, m));
	EXPECT_EQ(m.bits[0], (1UL << 2) | (1UL << 5) | (1UL << 7));

	unsigned int node, count = 0;
	for_each_node_mask(node, m)
		count++;
	EXPECT_EQ(count, 3U);

	// Random choices land on set nodes only.
	bool hit[MAX_NUMNODES] = {};
	for (unsigned int i = 0; i < 200; i++) {
		int n = node_random(&m);
		ASSERT_TRUE(n >= 0 && n < MAX_NUMNODES);
		EXPECT_TRUE(node_isset(n, m));
		hit[n] = true;
	}
	EXPECT_TRUE(hit[2] || hit[5] || hit[7]);

	nodemask_t all = NODE_MASK_ALL;
	EXPECT_EQ(nodes_weight(all), static_cast<unsigned int>(MAX_NUMNODES));
	node_clear(2, all);
	EXPECT_EQ(first_unset_node(all), 2U);
}
