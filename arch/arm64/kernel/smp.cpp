/*
 * Secondary CPUs.
 * PENDING: SMP bring-up. No CPU is asked to start yet, so one that arrives
 * here parks without touching shared state.
 */
#include <tovek/compiler.h>
#include <tovek/of.h>
#include <asm/boot.h>
#include <asm/setup.h>
#include <asm/sysreg.h>

extern "C" {

struct secondary_data secondary_data;

void secondary_start_kernel(void)
{
	for (;;)
		wfi();
}

/* A device-tree CPU id names a logical CPU when it is that CPU's MPIDR. */
bool arch_match_cpu_phys_id(int cpu, u64 phys_id)
{
	if (cpu < 0 || cpu >= NR_CPUS)
		return false;
	return phys_id == cpu_logical_map(cpu);
}

}

// __secondary_switched reads these two members by offset.
static_assert(__builtin_offsetof(struct secondary_data, stack) == 0);
static_assert(__builtin_offsetof(struct secondary_data, task) == 8);
