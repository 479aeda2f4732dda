/*
 * The architecture's per-CPU set-up: the first chunk embedded in boot
 * memory, CPUs grouped by the distance of their nodes, and every possible
 * CPU's offset to its own unit.
 */
#include <tovek/cpumask.h>
#include <tovek/init.h>
#include <tovek/memblock.h>
#include <tovek/panic.h>
#include <tovek/percpu.h>
#include <tovek/topology.h>
#include <asm/memory.h>

extern "C" {
int pcpu_cpu_distance(unsigned int from, unsigned int to)
{
	return node_distance(cpu_to_node(static_cast<int>(from)), cpu_to_node(static_cast<int>(to)));
}

void *pcpu_fc_alloc(unsigned int cpu, size_t size, size_t align)
{
	return memblock_alloc_try_nid_nopanic(size, align, PHYS_OFFSET, MEMBLOCK_ALLOC_ACCESSIBLE,
					      cpu_to_node(static_cast<int>(cpu)));
}

void pcpu_fc_free(void *ptr, size_t size)
{
	memblock_free(__pa(ptr), size);
}

void __init setup_per_cpu_areas(void)
{
	int rc = pcpu_embed_first_chunk(8192, 28672, PAGE_SIZE, pcpu_cpu_distance, pcpu_fc_alloc,
					pcpu_fc_free);
	if (rc < 0)
		panic("Failed to initialize percpu areas.");
	unsigned long delta = reinterpret_cast<unsigned long>(pcpu_base_addr) -
			      reinterpret_cast<unsigned long>(__per_cpu_start);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpu_possible(cpu))
			__per_cpu_offset[cpu] = delta + pcpu_unit_offsets[cpu];
}
}
