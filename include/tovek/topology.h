/*
 * CPU and memory-node topology.
 */
#pragma once

#include <tovek/cpumask.h>
#include <tovek/slab.h>

/*
 * The CPUs of a memory node; with no node given, every CPU.
 * PENDING: NUMA topology (node_to_cpumask_map); until it exists there is
 * one memory node, 0, which holds every CPU.
 */
static inline const struct cpumask *cpumask_of_node(int node)
{
	if (node == 0 || node == NUMA_NO_NODE)
		return cpu_possible_mask;
	return cpu_none_mask;
}
