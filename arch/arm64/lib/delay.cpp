/*
 * Delay loops: the unit is a tick of the architected counter, so a delay
 * is a wait until the counter has moved far enough.
 */
#include <tovek/clocksource/arm_arch_timer.h>
#include <tovek/compiler.h>
#include <tovek/delay.h>
#include <asm/sysreg.h>

#define HZ 100

/* 2^32 / 10^6 and 2^32 / 10^9, rounded up so that delays never fall short. */
#define UDELAY_MULT 0x10C7UL
#define NDELAY_MULT 0x5UL

/*
 * calibrate_delay sets this at boot; a delay asked for before then takes
 * the value from the counter frequency.
 */
unsigned long loops_per_jiffy;

static unsigned long delay_loops_per_jiffy(void)
{
	unsigned long lpj = READ_ONCE(loops_per_jiffy);

	if (!lpj) {
		// CNTFRQ_EL0 holds the frequency in its low 32 bits.
		lpj = (read_sysreg(cntfrq_el0) & 0xffffffff) / HZ;
		WRITE_ONCE(loops_per_jiffy, lpj);
	}
	return lpj;
}

/* The timer driver's counter read, ordered after earlier instructions. */
static inline u64 delay_counter(void)
{
	return arch_timer_read_counter();
}

/*
 * The event stream signals each time counter bit "divider" rises, so one
 * event every 2^(divider + 1) ticks.
 */
static u64 evtstrm_period(void)
{
	return 2ULL << arch_timer_evtstrm_divider(arch_timer_get_rate());
}

extern "C" void __delay(unsigned long ticks)
{
	u64 start = delay_counter();

	// With the event stream on this CPU, WFE waits at most one period:
	// sleep while a whole period is left, then spin out the rest.
	if (arch_timer_evtstrm_available()) {
		u64 period = evtstrm_period();

		while (delay_counter() - start + period <= ticks && arch_timer_evtstrm_available())
			wfe();
	}
	while (delay_counter() - start < ticks)
		asm volatile("yield" : : : "memory");
}

extern "C" void __const_udelay(unsigned long xloops)
{
	// Counter frequencies fit in 32 bits, so the 128-bit product shifted
	// down always fits: long delays do not wrap into short ones.
	unsigned __int128 ticks = static_cast<unsigned __int128>(xloops) * (delay_loops_per_jiffy() * HZ);
	__delay(static_cast<unsigned long>(ticks >> 32));
}

extern "C" void __udelay(unsigned long usecs)
{
	if (usecs > ~0UL / UDELAY_MULT)
		usecs = ~0UL / UDELAY_MULT;
	__const_udelay(usecs * UDELAY_MULT);
}

extern "C" void __ndelay(unsigned long nsecs)
{
	if (nsecs > ~0UL / NDELAY_MULT)
		nsecs = ~0UL / NDELAY_MULT;
	__const_udelay(nsecs * NDELAY_MULT);
}
