/*
 * Secondary CPUs.
 * PENDING: SMP bring-up. No CPU is asked to start yet, so one that arrives
 * here parks without touching shared state.
 */
#include <tovek/compiler.h>
#include <asm/boot.h>
#include <asm/sysreg.h>

extern "C" {

struct secondary_data secondary_data;

void secondary_start_kernel(void)
{
	for (;;)
		wfi();
}

}

// __secondary_switched reads these two members by offset.
static_assert(__builtin_offsetof(struct secondary_data, stack) == 0);
static_assert(__builtin_offsetof(struct secondary_data, task) == 8);
