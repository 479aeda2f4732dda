/*
 * The steal clock: where the platform tells how long a CPU was ready but
 * running someone else. Without a hypervisor interface nothing is
 * installed and the accounting skips the steal step.
 */
#include <tovek/compiler.h>
#include <asm/barrier.h>
#include <tovek/sched/cputime.h>

static u64 (*steal_clock_read)(int cpu);

extern "C" {
bool paravirt_steal_enabled;
bool paravirt_steal_rq_enabled;

u64 paravirt_steal_clock(int cpu)
{
	u64 (*read)(int) = READ_ONCE(steal_clock_read);
	return read ? read(cpu) : 0;
}
}

void steal_clock_install(u64 (*read)(int cpu))
{
	// A new reader is in place before anyone is told to call it; a
	// removed one stops being called before it goes.
	if (read) {
		WRITE_ONCE(steal_clock_read, read);
		smp_wmb();
	}
	WRITE_ONCE(paravirt_steal_enabled, read != nullptr);
	WRITE_ONCE(paravirt_steal_rq_enabled, read != nullptr);
	if (!read) {
		smp_wmb();
		WRITE_ONCE(steal_clock_read, nullptr);
	}
}
