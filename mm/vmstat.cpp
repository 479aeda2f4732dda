/*
 * The shared VM counters and the per-CPU event counts.
 * PENDING: per-CPU differentials, thresholds, the periodic fold and the
 * "stat_interval", "stat_refresh" and "numa_stat" sysctls (VM statistics
 * counters).
 */
#include <tovek/cpumask.h>
#include <tovek/vmstat.h>
#include <asm/irqflags.h>

DEFINE_PER_CPU(struct vm_event_state, vm_event_states);

extern "C" {
atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_long_t vm_numa_stat[NR_VM_NUMA_STAT_ITEMS];
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
int sysctl_vm_numa_stat = 1;
}

void count_vm_events(enum vm_event_item item, long delta)
{
	unsigned long flags = arch_local_irq_save();
	__count_vm_events(item, delta);
	arch_local_irq_restore(flags);
}

unsigned long sum_vm_event(enum vm_event_item item)
{
	unsigned long sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		// Count each copy once: CPUs share one until per-CPU areas exist.
		bool seen = false;
		for (unsigned int other = 0; other < cpu && !seen; other++)
			seen = cpu_possible(other) && per_cpu_offset(other) == per_cpu_offset(cpu);
		if (!seen)
			sum += per_cpu(vm_event_states, cpu).event[item];
	}
	return sum;
}
