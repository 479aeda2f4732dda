/*
 * Per-CPU areas and the per-CPU allocator: the boot CPU's copy of the
 * static variables lives in the first chunk with everything written
 * before it moved there, dynamic allocations are checked, zeroed, reused
 * after a free and spread over new chunks, and failures are reported
 * within their budget.
 */
#include <tovek/cpumask.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/percpu.h>
#include <tovek/sched.h>
#include <tovek/sprintf.h>
#include <tovek/vmalloc.h>
#include <asm/sysreg.h>
#include <tovek/workqueue.h>
#include "../../kernel/sched/tests/ktask.h"
#include "../percpu_internal.h"

/* A static per-CPU variable with a value from the image, before any per-CPU area existed. */
extern "C" {
__section(PER_CPU_SECTION) unsigned long percpu_test_initialised = 0x5eed5eedUL;
}

KTEST(percpu, boot_cpu_runs_on_its_first_chunk_unit)
{
	unsigned long off = per_cpu_offset(0);
	EXPECT_NE(off, 0UL);
	EXPECT_EQ(read_sysreg(tpidr_el1), off);
	EXPECT_EQ(off, reinterpret_cast<unsigned long>(pcpu_base_addr) -
			       reinterpret_cast<unsigned long>(__per_cpu_start) + pcpu_unit_offsets[0]);
	// The unit took the image's copy, so initial values are carried over.
	EXPECT_EQ(this_cpu_read(percpu_test_initialised), 0x5eed5eedUL);
	this_cpu_write(percpu_test_initialised, 7UL);
	EXPECT_EQ(percpu_test_initialised, 0x5eed5eedUL);
	EXPECT_EQ(per_cpu(percpu_test_initialised, 0), 7UL);
	this_cpu_write(percpu_test_initialised, 0x5eed5eedUL);

	unsigned long can;
	EXPECT_TRUE(__is_kernel_percpu_address(
		reinterpret_cast<unsigned long>(this_cpu_ptr(&percpu_test_initialised)), &can));
	EXPECT_EQ(can, reinterpret_cast<unsigned long>(per_cpu_ptr(&percpu_test_initialised, 0)));
	EXPECT_FALSE(is_kernel_percpu_address(reinterpret_cast<unsigned long>(&percpu_test_initialised) - PAGE_SIZE));
}

KTEST(percpu, first_chunk_layout_follows_the_static_section)
{
	size_t static_size = __per_cpu_end - __per_cpu_start;
	size_t size_sum = PAGE_ALIGN(static_size + 8192 + 28672);
	EXPECT_EQ(static_cast<size_t>(pcpu_unit_size), size_sum > PCPU_MIN_UNIT_SIZE ? size_sum : PCPU_MIN_UNIT_SIZE);
	EXPECT_EQ(static_cast<unsigned long>(pcpu_unit_pages) << PAGE_SHIFT,
		  static_cast<unsigned long>(pcpu_unit_size));
	ASSERT_TRUE(pcpu_reserved_chunk != nullptr);
	EXPECT_EQ(racy_read(pcpu_reserved_chunk->free_bytes) <= 8192, true);
	EXPECT_TRUE(pcpu_first_chunk->immutable);
	EXPECT_EQ(racy_read(pcpu_first_chunk->nr_populated), pcpu_first_chunk->nr_pages);
}

/* Sizes and alignments the allocator refuses, with the values it checked. */
static const struct {
	size_t size, align;
	size_t shown_size, shown_align;
} illegal_cases[] = {
	{ 0, 4, 0, 4 },
	{ 65540, 4, 65540, 4 },
	{ 8, 12, 8, 12 },
	{ 8, 131072, 8, 131072 },
	// Rounded up to the granule first: 65,535 becomes 65,536, but 65,537 too much.
	{ 65537, 1, 65540, 4 },
};

KTEST_TABLE(percpu, illegal_size_or_align_gets_null_and_the_warning, illegal_cases, c)
{
	char expected[96];
	snprintf(expected, sizeof(expected), "illegal size (%zu) or align (%zu) for percpu allocation",
		 c.shown_size, c.shown_align);
	ktest_capture_start();
	void *p = __alloc_percpu(c.size, c.align);
	ktest_capture_stop();
	EXPECT_TRUE(p == nullptr);
	EXPECT_EQ(ktest_capture_count(expected), 1);
}

KTEST(percpu, small_requests_are_rounded_to_the_granule)
{
	auto *a = static_cast<char *>(__alloc_percpu(1, 1));
	auto *b = static_cast<char *>(__alloc_percpu(8, 3));
	auto *c = static_cast<char *>(__alloc_percpu(PCPU_MIN_UNIT_SIZE, PCPU_MIN_UNIT_SIZE));
	ASSERT_TRUE(a && b && c);
	EXPECT_EQ(reinterpret_cast<unsigned long>(a) % 4, 0UL);
	EXPECT_EQ(reinterpret_cast<unsigned long>(b) % 4, 0UL);
	EXPECT_EQ(reinterpret_cast<unsigned long>(c) % PCPU_MIN_UNIT_SIZE, 0UL);
	// One byte takes a whole granule: the next allocation starts 4 bytes on at the earliest.
	EXPECT_TRUE(b >= a + 4 || b + 8 <= a);
	free_percpu(a);
	free_percpu(b);
	free_percpu(c);
}

KTEST(percpu, freed_areas_are_reused)
{
	void *p = __alloc_percpu(64, 8);
	ASSERT_TRUE(p != nullptr);
	free_percpu(p);
	void *q = __alloc_percpu(64, 8);
	EXPECT_EQ(q, p);
	free_percpu(q);
	free_percpu(nullptr);
}

KTEST(percpu, copies_are_zeroed_and_distinct_for_every_possible_cpu)
{
	auto *p = static_cast<unsigned long *>(__alloc_percpu(128, 8));
	ASSERT_TRUE(p != nullptr);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		unsigned long *mine = per_cpu_ptr(p, cpu);
		for (int i = 0; i < 16; i++)
			EXPECT_EQ(mine[i], 0UL);
		mine[0] = cpu + 1;
		for (unsigned int other = 0; other < cpu; other++)
			if (cpu_possible(other))
				EXPECT_NE(per_cpu_ptr(p, other), mine);
	}
	EXPECT_EQ(this_cpu_ptr(p)[0], smp_processor_id() + 1UL);
	*this_cpu_ptr(p) = 99;
	free_percpu(p);
	// A new allocation in the same place is zeroed again.
	auto *q = static_cast<unsigned long *>(__alloc_percpu(128, 8));
	ASSERT_TRUE(q != nullptr);
	EXPECT_EQ(*this_cpu_ptr(q), 0UL);
	free_percpu(q);
}

namespace {
/* Keeps the balance work from running behind a case that counts chunks and pages itself. */
struct no_async_balance {
	bool saved = pcpu_async_enabled;
	no_async_balance() { pcpu_async_enabled = false; }
	~no_async_balance() { pcpu_async_enabled = saved; }
};

void flush_system_wq(void *)
{
	flush_workqueue(system_wq);
}

/* Waits, in a task that may sleep, until the system workqueue has run what was queued. */
bool run_queued_work()
{
	struct task_struct *p = ktask_create(flush_system_wq, nullptr, "ktest-flush", 0);
	if (!p)
		return false;
	ktask_start(p);
	bool ok = ktask_wait_dead(p, 5000);
	if (ok)
		ktask_free(p);
	return ok;
}

int count_dynamic_chunks()
{
	int n = 0;
	for (int slot = 0; slot < pcpu_nr_slots; slot++) {
		struct pcpu_chunk *chunk;
		list_for_each_entry(chunk, &pcpu_chunk_lists[slot], list)
			n += chunk != pcpu_first_chunk;
	}
	return n;
}
} // namespace

/*
 * More than the first chunk holds: the rest comes from chunks in vmalloc
 * space, reached through the same offsets and backed only where used.
 */
KTEST(percpu, dynamic_chunks_serve_what_the_first_chunk_cannot)
{
	no_async_balance quiet;
	enum { N = 24 };
	void *p[N] = {};
	int in_vmalloc = 0;
	for (auto &ptr : p) {
		ptr = __alloc_percpu(PCPU_MIN_UNIT_SIZE / 2, 8);
		ASSERT_TRUE(ptr != nullptr);
		unsigned long *mine = static_cast<unsigned long *>(this_cpu_ptr(ptr));
		if (is_vmalloc_addr(mine)) {
			in_vmalloc++;
			EXPECT_EQ(per_cpu_ptr_to_phys(mine),
				  page_to_phys(vmalloc_to_page(mine)) + (reinterpret_cast<unsigned long>(mine) & ~PAGE_MASK));
		}
		mine[0] = 0xabcdef;
		EXPECT_EQ(*static_cast<unsigned long *>(this_cpu_ptr(ptr)), 0xabcdefUL);
	}
	EXPECT_GE(in_vmalloc, 1);
	for (auto &ptr : p)
		free_percpu(ptr);

	// The balance releases wholly free chunks but the first, keeping only
	// those that hold the empty pages atomic requests may need.
	int before = count_dynamic_chunks();
	pcpu_balance_workfn(nullptr);
	EXPECT_TRUE(count_dynamic_chunks() < before);
	bool first = true;
	struct pcpu_chunk *chunk;
	list_for_each_entry(chunk, &pcpu_chunk_lists[pcpu_free_slot], list) {
		if (!first)
			EXPECT_TRUE(racy_read(chunk->nr_empty_pop_pages) > 0);
		first = false;
	}
	EXPECT_GE(racy_read(pcpu_nr_empty_pop_pages), PCPU_EMPTY_POP_PAGES_HIGH);
}

/*
 * Failures of sleeping allocations are reported while the budget lasts;
 * the last one says so, and later ones print nothing.
 */
KTEST(percpu, failure_reports_stop_after_the_budget)
{
	int budget = pcpu_warn_limit;
	int tries = budget + 2;
	ktest_capture_start();
	for (int i = 0; i < tries; i++)
		EXPECT_TRUE(__alloc_reserved_percpu(16384, 4) == nullptr);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("percpu: allocation failed, size=16384 align=4 atomic=0, alloc from reserved chunk failed"),
		  budget);
	EXPECT_EQ(ktest_capture_count("percpu: limit reached, disable warning"), budget ? 1 : 0);
	EXPECT_EQ(pcpu_warn_limit, 0);
}

/*
 * Atomic requests never populate: once populated space runs out they
 * fail and ask for a refill, and after the balance a retry succeeds.
 */
KTEST(percpu, atomic_requests_use_populated_space_and_ask_for_a_refill)
{
	no_async_balance quiet;
	enum { MAX = 64 };
	void *p[MAX] = {};
	int n = 0;
	while (n < MAX && (p[n] = __alloc_percpu_gfp(PCPU_MIN_UNIT_SIZE / 2, 8, GFP_NOWAIT)) != nullptr)
		n++;
	ASSERT_TRUE(n < MAX);
	EXPECT_TRUE(pcpu_atomic_alloc_failed);
	pcpu_balance_workfn(nullptr);
	EXPECT_FALSE(pcpu_atomic_alloc_failed);
	EXPECT_GE(racy_read(pcpu_nr_empty_pop_pages), PCPU_EMPTY_POP_PAGES_HIGH);
	p[n] = __alloc_percpu_gfp(PCPU_MIN_UNIT_SIZE / 2, 8, GFP_NOWAIT);
	EXPECT_TRUE(p[n] != nullptr);
	for (int i = 0; i <= n; i++)
		free_percpu(p[i]);
}

/* Once workqueues run, a failed atomic request queues the refill itself. */
KTEST(percpu, atomic_failure_queues_the_balance_work)
{
	if (!pcpu_async_enabled) {
		ktest_skip(t, "the balance work is not enabled yet");
		return;
	}
	enum { MAX = 64 };
	void *p[MAX] = {};
	int n = 0;
	{
		no_async_balance quiet;
		while (n < MAX && (p[n] = __alloc_percpu_gfp(PCPU_MIN_UNIT_SIZE / 2, 8, GFP_NOWAIT)) != nullptr)
			n++;
		ASSERT_TRUE(n < MAX);
	}
	// Failing again with the work enabled queues it; it has not run yet.
	EXPECT_TRUE(__alloc_percpu_gfp(PCPU_MIN_UNIT_SIZE / 2, 8, GFP_NOWAIT) == nullptr);
	EXPECT_TRUE(pcpu_atomic_alloc_failed);
	ASSERT_TRUE(run_queued_work());
	EXPECT_FALSE(pcpu_atomic_alloc_failed);
	p[n] = __alloc_percpu_gfp(PCPU_MIN_UNIT_SIZE / 2, 8, GFP_NOWAIT);
	EXPECT_TRUE(p[n] != nullptr);
	for (int i = 0; i <= n; i++)
		free_percpu(p[i]);
}
