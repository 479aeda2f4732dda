/*
 * CPU mask walks that wrap, the distributing choosers, local spreading
 * and off-stack masks.
 */
#include <asm/memory.h>
#include <tovek/cpumask.h>
#include <tovek/kernel.h>
#include <tovek/memblock.h>
#include <tovek/percpu.h>
#include <tovek/sched/isolation.h>
#include <tovek/slab.h>
#include <tovek/topology.h>

/* The last CPU a distributing chooser handed out on this CPU. */
DEFINE_PER_CPU(unsigned int, distribute_cpu_mask_prev);

namespace {

/*
 * The first CPU at or after start that both masks hold (b may be NULL),
 * else the first one below start, else nr_cpu_ids.
 */
unsigned int next_cpu_wrapping(const struct cpumask *a, const struct cpumask *b, unsigned long start)
{
	const unsigned long size = nr_cpu_ids;
	if (start > size)
		start = size;
	unsigned long cpu = b ? find_next_and_bit(cpumask_bits(a), cpumask_bits(b), size, start)
			      : find_next_bit(cpumask_bits(a), size, start);
	if (cpu < size)
		return static_cast<unsigned int>(cpu);
	cpu = b ? find_next_and_bit(cpumask_bits(a), cpumask_bits(b), start, 0)
		: find_first_bit(cpumask_bits(a), start);
	return cpu < start ? static_cast<unsigned int>(cpu) : nr_cpu_ids;
}

unsigned int distribute(const struct cpumask *a, const struct cpumask *b)
{
	// Only this CPU writes its copy; a race with preemption costs only
	// the evenness of the spread.
	unsigned int prev = __this_cpu_read(distribute_cpu_mask_prev);
	unsigned int next = next_cpu_wrapping(a, b, static_cast<unsigned long>(prev) + 1);
	if (next < nr_cpu_ids)
		__this_cpu_write(distribute_cpu_mask_prev, next);
	return next;
}

constexpr unsigned int housekeeping_for_spreading = HK_FLAG_DOMAIN | HK_FLAG_MANAGED_IRQ;
static_assert(housekeeping_for_spreading == 0xa0);

} // namespace

extern "C" {

unsigned int cpumask_next_wrap(int n, const struct cpumask *mask, int start, bool wrap)
{
	bool wrapped = false;
	for (;;) {
		unsigned int next = cpumask_next(n, mask);
		if (wrap && n < start && static_cast<long>(next) >= start)
			return nr_cpu_ids;
		if (next < nr_cpu_ids)
			return next;
		// Wrap at most once: an empty mask must end the walk even when
		// start lies past the last CPU and is never reached.
		if (wrapped)
			return nr_cpu_ids;
		wrapped = true;
		wrap = true;
		n = -1;
	}
}

unsigned int cpumask_any_distribute(const struct cpumask *srcp)
{
	return distribute(srcp, nullptr);
}

unsigned int cpumask_any_and_distribute(const struct cpumask *src1p, const struct cpumask *src2p)
{
	return distribute(src1p, src2p);
}

unsigned int cpumask_local_spread(unsigned int i, int node)
{
	const struct cpumask *mask = housekeeping_cpumask(housekeeping_for_spreading);
	const unsigned int weight = cpumask_weight(mask);
	unsigned int cpu;

	// The boot CPU always does housekeeping; an empty set is a broken mask.
	BUG_ON(weight == 0);
	i %= weight;

	if (node == NUMA_NO_NODE) {
		for_each_cpu(cpu, mask)
			if (i-- == 0)
				return cpu;
	} else {
		const struct cpumask *local = cpumask_of_node(node);
		for_each_cpu_and(cpu, local, mask)
			if (i-- == 0)
				return cpu;
		for_each_cpu(cpu, mask) {
			if (cpumask_test_cpu(static_cast<int>(cpu), local))
				continue;
			if (i-- == 0)
				return cpu;
		}
	}
	BUG();
}

bool alloc_cpumask_var_node(cpumask_var_t *mask, gfp_t flags, int node)
{
	*mask = static_cast<struct cpumask *>(kmalloc_node(cpumask_size(), flags, node));
	return *mask != nullptr;
}

bool zalloc_cpumask_var_node(cpumask_var_t *mask, gfp_t flags, int node)
{
	return alloc_cpumask_var_node(mask, flags | __GFP_ZERO, node);
}

bool alloc_cpumask_var(cpumask_var_t *mask, gfp_t flags)
{
	return alloc_cpumask_var_node(mask, flags, NUMA_NO_NODE);
}

bool zalloc_cpumask_var(cpumask_var_t *mask, gfp_t flags)
{
	return alloc_cpumask_var_node(mask, flags | __GFP_ZERO, NUMA_NO_NODE);
}

void free_cpumask_var(cpumask_var_t mask)
{
	kfree(mask);
}

void alloc_bootmem_cpumask_var(cpumask_var_t *mask)
{
	*mask = static_cast<struct cpumask *>(memblock_alloc(cpumask_size(), 64));
	if (!*mask)
		panic("%s: Failed to allocate %u bytes\n", __func__, cpumask_size());
}

void free_bootmem_cpumask_var(cpumask_var_t mask)
{
	__memblock_free_early(__pa(mask), cpumask_size());
}

} // extern "C"
