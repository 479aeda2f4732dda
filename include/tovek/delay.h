/*
 * Busy-wait delays on the architected counter. They spin with interrupts
 * as the caller left them; for waits of more than a few milliseconds a
 * sleeping wait is the better tool.
 */
#pragma once

#include <tovek/types.h>

extern "C" {
/* Counter ticks per timer tick (jiffy). */
extern unsigned long loops_per_jiffy;

void __delay(unsigned long ticks);
/* xloops: microseconds times 2^32 / 10^6. */
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);
}

#define udelay(n) __udelay(n)
#define ndelay(n) __ndelay(n)
#define mdelay(n)                                         \
	do {                                              \
		unsigned long __mdelay_ms = (n);          \
		while (__mdelay_ms--)                     \
			__udelay(1000);                   \
	} while (0)
