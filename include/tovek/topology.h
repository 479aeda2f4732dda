/*
 * CPU and memory-node topology.
 */
#pragma once

#include <tovek/cpumask.h>
#include <tovek/slab.h>

/*
 * The CPUs of a memory node; with no node given, every CPU.
 * PENDING(numa): NUMA topology (node_to_cpumask_map); until it exists there is
 * one memory node, 0, which holds every CPU.
 */
static inline const struct cpumask *cpumask_of_node(int node)
{
	if (node == 0 || node == NUMA_NO_NODE)
		return cpu_possible_mask;
	return cpu_none_mask;
}

#define LOCAL_DISTANCE 10
#define REMOTE_DISTANCE 20

extern "C" {
/* Node reclaim runs only on nodes at most this far from the preferred one. */
extern int node_reclaim_distance;
}

/* PENDING(numa): NUMA topology (the firmware's distance table and CPU-to-node map). */
static inline int __node_distance(int from, int to)
{
	return from == to ? LOCAL_DISTANCE : REMOTE_DISTANCE;
}
#define node_distance(from, to) __node_distance((from), (to))

static inline int cpu_to_node(int cpu)
{
	(void)cpu;
	return 0;
}

static inline int numa_node_id(void)
{
	return 0;
}

/* The nearest node with memory. */
static inline int numa_mem_id(void)
{
	return 0;
}
