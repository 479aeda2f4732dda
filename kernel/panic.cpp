/*
 * Fatal errors: print the reason and stop, or restart after the panic
 * timeout ("panic=" on the command line; negative restarts at once).
 * PENDING: oops handling, taint, the panic notifier chain and the full
 * panic sequence (stopping other CPUs, kmsg dump, crash kernel).
 */
#include <tovek/kernel.h>
#include <asm/sysreg.h>

extern "C" {

int panic_timeout;

/* Filled with a random value once the random pools are up. */
unsigned long __stack_chk_guard = 0x595e9fbd94fda766UL;

static void wait_seconds(long seconds)
{
	u64 freq = read_sysreg(cntfrq_el0);
	u64 end = read_sysreg(cntvct_el0) + freq * seconds;
	while (read_sysreg(cntvct_el0) < end)
		asm volatile("yield");
}

void panic(const char *fmt, ...)
{
	char buf[1024];
	va_list args;

	local_daif_mask();
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	pr_emerg("Kernel panic - not syncing: %s\n", buf);

	if (panic_timeout > 0) {
		pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
		wait_seconds(panic_timeout);
	}
	if (panic_timeout != 0)
		machine_restart(nullptr);

	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", buf);
	for (;;)
		wfi();
}

void __stack_chk_fail(void)
{
	panic("stack-protector: Kernel stack is corrupted in: %p", __builtin_return_address(0));
}

}
