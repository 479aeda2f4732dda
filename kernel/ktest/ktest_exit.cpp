/*
 * The verdict leaves QEMU as its exit status through the semihosting
 * "application exit" call; the runner enables semihosting for test boots.
 * Without semihosting the instruction traps and the panic path ends the
 * machine: the runner then judges by the result line alone.
 * "ktest.exit=psci" ends a boot whose tests all passed through the
 * firmware's SYSTEM_OFF instead, which QEMU answers by exiting with 0.
 * "ktest.exit=none" leaves the end to start-up itself: the boot then ends
 * however the plain image's does.
 */
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/psci.h>
#include <tovek/reboot.h>
#include <tovek/string.h>
#include "ktest_exit.h"

#define SYS_EXIT 0x18
#define ADP_STOPPED_APPLICATION_EXIT 0x20026

static void semihosting_exit(int status)
{
	static volatile unsigned long block[2];
	block[0] = ADP_STOPPED_APPLICATION_EXIT;
	block[1] = static_cast<unsigned long>(status);
	register unsigned long x0 asm("x0") = SYS_EXIT;
	register volatile unsigned long *x1 asm("x1") = block;
	asm volatile("hlt #0xf000" : "+r"(x0) : "r"(x1) : "memory");
}

static bool exit_is(const char *name)
{
	char buf[16];
	const char *how = ktest_param("ktest.exit", buf, sizeof(buf));
	return how && !strcmp(how, name);
}

bool ktest_exit_left_to_start_up(void)
{
	return exit_is("none");
}

void ktest_exit(int status)
{
	if (!status && exit_is("psci")) {
		// Anything but PSCI's power-off would not test it: fail instead.
		if (pm_power_off != psci_sys_poweroff) {
			printk("ktest: pm_power_off is not PSCI's: not powering off\n");
			status = 1;
		} else {
			printk("ktest: powering off through PSCI\n");
			pm_power_off();
			printk("ktest: PSCI SYSTEM_OFF returned\n");
			status = 1;
		}
	}
	semihosting_exit(status);
	machine_power_off();
}
