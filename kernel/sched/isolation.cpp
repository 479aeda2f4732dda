/*
 * Housekeeping CPU sets.
 */
#include <tovek/sched/isolation.h>

extern "C" const struct cpumask *housekeeping_cpumask(unsigned int flags)
{
	// PENDING: the isolcpus= and nohz_full= sets (housekeeping_mask); no
	// CPU is isolated until they exist, so every possible CPU qualifies.
	(void)flags;
	return cpu_possible_mask;
}
