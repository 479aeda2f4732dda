/* The tests' steal clock: one growing count of stolen nanoseconds per CPU. */
#include <tovek/compiler.h>
#include <tovek/cpumask.h>
#include "steal_model.h"

static u64 stolen[NR_CPUS];

u64 steal_model_read(int cpu)
{
	return READ_ONCE(stolen[cpu]);
}

void steal_model_add(int cpu, u64 ns)
{
	WRITE_ONCE(stolen[cpu], stolen[cpu] + ns);
}

void steal_model_install(void)
{
	steal_clock_install(steal_model_read);
}

void steal_model_remove(void)
{
	steal_clock_install(nullptr);
}
