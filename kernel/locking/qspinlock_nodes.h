/*
 * The queue nodes of the queued spinlock: four per CPU, one for each
 * context that can be spinning at once on a CPU (task, softirq, hard
 * interrupt, NMI). Node 0's count says how many are in use.
 */
#pragma once

#include <tovek/percpu.h>
#include <tovek/spinlock_types.h>

struct mcs_spinlock {
	struct mcs_spinlock *next;
	int locked; // set by the predecessor when this node becomes the head
	int count;  // node 0 only: this CPU's nodes in use
};

struct qnode {
	struct mcs_spinlock mcs;
};

#define MAX_NODES 4

DECLARE_PER_CPU(struct qnode[MAX_NODES], qnodes);

static inline u32 encode_tail(int cpu, int idx)
{
	return (static_cast<u32>(cpu + 1) << _Q_TAIL_CPU_OFFSET) |
	       (static_cast<u32>(idx) << _Q_TAIL_IDX_OFFSET);
}

static inline struct mcs_spinlock *decode_tail(u32 tail)
{
	int cpu = static_cast<int>(tail >> _Q_TAIL_CPU_OFFSET) - 1;
	int idx = static_cast<int>((tail & _Q_TAIL_IDX_MASK) >> _Q_TAIL_IDX_OFFSET);

	return &per_cpu_ptr(&qnodes[0], cpu)[idx].mcs;
}
