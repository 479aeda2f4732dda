/*
 * The local clock.
 * PENDING: the registered sched_clock source with its epoch and
 * suspend handling. Until the clock framework exists the architected
 * counter, which runs from reset, is scaled straight to nanoseconds.
 */
#include <asm/sysreg.h>
#include <tovek/sched_clock.h>

extern "C" u64 sched_clock(void)
{
	u64 freq = read_sysreg(cntfrq_el0);
	u64 cyc = read_sysreg(cntvct_el0);

	if (!freq)
		return 0;
	// Whole seconds and the remainder apart, so the product cannot overflow.
	return cyc / freq * 1000000000ULL + cyc % freq * 1000000000ULL / freq;
}
