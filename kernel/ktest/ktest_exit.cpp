/*
 * The verdict leaves QEMU as its exit status through the semihosting
 * "application exit" call; the runner enables semihosting for test boots.
 * Without semihosting the instruction traps and the panic path ends the
 * machine: the runner then judges by the result line alone.
 */
#include <tovek/kernel.h>
#include "ktest_exit.h"

#define SYS_EXIT 0x18
#define ADP_STOPPED_APPLICATION_EXIT 0x20026

void ktest_exit(int status)
{
	static volatile unsigned long block[2];
	block[0] = ADP_STOPPED_APPLICATION_EXIT;
	block[1] = static_cast<unsigned long>(status);
	register unsigned long x0 asm("x0") = SYS_EXIT;
	register volatile unsigned long *x1 asm("x1") = block;
	asm volatile("hlt #0xf000" : "+r"(x0) : "r"(x1) : "memory");
	machine_power_off();
}
