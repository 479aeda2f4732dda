/*
 * The in-kernel test runner: runs the cases named by "ktest.suites=" (all
 * by default) once start-up has finished its initcalls, then ends the
 * machine with the verdict as exit status.
 */
#include <asm/irqflags.h>
#include <tovek/cmdline.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/kstrtox.h>
#include <tovek/ktest.h>
#include <tovek/sched.h>
#include <tovek/string.h>
#include "ktest_exit.h"

extern "C" {
extern const struct ktest_case __ktest_cases_start[], __ktest_cases_end[];
}

extern "C" bool ktest_check(struct ktest *t, const char *file, int line, bool ok, const char *fmt, ...)
{
	if (ok)
		return true;
	char msg[512];
	va_list args;
	va_start(args, fmt);
	vsnprintf(msg, sizeof(msg), fmt, args);
	va_end(args);
	if (t->row >= 0)
		printk("    # %s:%d: [row %ld] expected %s\n", file, line, t->row, msg);
	else
		printk("    # %s:%d: expected %s\n", file, line, msg);
	t->failures++;
	return false;
}

extern "C" void ktest_note_retry(struct ktest *, int next_try, int tries)
{
	printk("    # out of its time bounds: measuring again (try %d of %d)\n", next_try, tries);
}

extern "C" void ktest_skip(struct ktest *t, const char *why)
{
	t->skipped = why;
}

extern "C" const char *ktest_param(const char *name, char *buf, size_t size)
{
	return cmdline_option_value(saved_command_line, name, buf, size);
}

extern "C" bool ktest_param_ull(const char *name, unsigned long long *value)
{
	char buf[32];
	if (!ktest_param(name, buf, sizeof(buf)))
		return false;
	// A value that is not a whole number counts as not given.
	return !kstrtoull(buf, 0, value);
}

/* "ktest.suites=a,b" selects suites; no option selects all. */
static bool suite_selected(const char *suites, const char *suite)
{
	if (!suites)
		return true;
	size_t n = strlen(suite);
	for (const char *p = suites; *p;) {
		const char *comma = strchr(p, ',');
		size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
		if (len == n && !strncmp(p, suite, n))
			return true;
		p += len + (comma ? 1 : 0);
	}
	return false;
}

extern "C" void ktest_crash_run(const char *name) __noreturn;

static int __init ktest_run_all(void)
{
	char buf[256];
	// A crash boot runs its scenario instead of the suites.
	if (const char *crash = ktest_param("ktest.crash", buf, sizeof(buf)))
		ktest_crash_run(crash);
	const char *suites = ktest_param("ktest.suites", buf, sizeof(buf));
	int total = 0, passed = 0, failed = 0, skipped = 0;

	for (const ktest_case *c = __ktest_cases_start; c < __ktest_cases_end; c++)
		total += suite_selected(suites, c->suite);
	printk("ktest: 1..%d\n", total);

	// Cases read and change this CPU's state across their sleeps: the
	// runner stays on the CPU it starts on.
	set_cpus_allowed_ptr(current, cpumask_of(smp_processor_id()));

	int index = 0;
	for (const ktest_case *c = __ktest_cases_start; c < __ktest_cases_end; c++) {
		if (!suite_selected(suites, c->suite))
			continue;
		struct ktest t = { c->suite, c->name, 0, -1, nullptr };
		bool irqs_were_off = irqs_disabled();
		c->run(&t);
		// A case that leaves the interrupt mask changed would change what
		// every later case runs under: fail it and put the mask back.
		if (irqs_disabled() != irqs_were_off) {
			printk("    # the case left interrupts %s\n", irqs_were_off ? "enabled" : "disabled");
			t.failures++;
			if (irqs_were_off)
				local_irq_disable();
			else
				local_irq_enable();
		}
		index++;
		if (t.failures) {
			failed++;
			printk("not ok %d - %s.%s\n", index, c->suite, c->name);
		} else if (t.skipped) {
			skipped++;
			printk("ok %d - %s.%s # SKIP %s\n", index, c->suite, c->name, t.skipped);
		} else {
			passed++;
			printk("ok %d - %s.%s\n", index, c->suite, c->name);
		}
	}
	printk("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
	ktest_exit(failed || !total ? 1 : 0);
}
late_initcall(ktest_run_all);
