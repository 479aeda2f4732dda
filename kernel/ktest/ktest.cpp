/*
 * The in-kernel test runner: runs the cases named by "ktest.suites=" (all
 * by default; "none" runs none) once start-up has finished its initcalls,
 * then ends the machine with the verdict as exit status.
 */
#include <asm/irqflags.h>
#include <tovek/cmdline.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/kstrtox.h>
#include <tovek/ktest.h>
#include <tovek/sched.h>
#include <tovek/signal.h>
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

/*
 * "ktest.suites=a,b" selects suites; no option selects all. "none" selects
 * nothing on purpose (a boot judged by its console alone), which is not
 * the empty run a misspelt suite name gives.
 */
static bool suites_none(const char *suites)
{
	return suites && !strcmp(suites, "none");
}

static bool suite_selected(const char *suites, const char *suite)
{
	if (!suites)
		return true;
	if (suites_none(suites))
		return false;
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

/*
 * The tally, kept across the end of start-up for the late cases. The
 * case records live in init data, which is freed before those run: the
 * late ones are copied out while the records are still there.
 */
static struct {
	int total, index, passed, failed, skipped;
	bool none_asked;
	int nr_late;
	struct ktest_case late[8];
} tally;

static void run_case(const ktest_case *c)
{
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
	int index = ++tally.index;
	if (t.failures) {
		tally.failed++;
		printk("not ok %d - %s.%s\n", index, c->suite, c->name);
	} else if (t.skipped) {
		tally.skipped++;
		printk("ok %d - %s.%s # SKIP %s\n", index, c->suite, c->name, t.skipped);
	} else {
		tally.passed++;
		printk("ok %d - %s.%s\n", index, c->suite, c->name);
	}
}

/* The verdict; the machine ends here unless start-up is to end it. */
static void report_and_exit(void)
{
	printk("%d passed, %d failed, %d skipped\n", tally.passed, tally.failed, tally.skipped);
	if (ktest_exit_left_to_start_up())
		return;
	ktest_exit(tally.failed || (!tally.total && !tally.none_asked) ? 1 : 0);
}

static int __init ktest_run_all(void)
{
	char buf[256];
	// A crash boot runs its scenario instead of the suites.
	if (const char *crash = ktest_param("ktest.crash", buf, sizeof(buf)))
		ktest_crash_run(crash);
	const char *suites = ktest_param("ktest.suites", buf, sizeof(buf));
	tally.none_asked = suites_none(suites);

	for (const ktest_case *c = __ktest_cases_start; c < __ktest_cases_end; c++) {
		if (!suite_selected(suites, c->suite))
			continue;
		tally.total++;
		if (c->late) {
			// More late cases than room is the test image's own bug.
			BUG_ON(tally.nr_late == ARRAY_SIZE(tally.late));
			tally.late[tally.nr_late++] = *c;
		}
	}
	printk("ktest: 1..%d\n", tally.total);

	// The runner is the first process and waits for nobody it did not ask
	// for: the tasks cases leave behind, and orphans it adopts, are reaped
	// as they end. A case that waits for its own children undoes this.
	kernel_sigaction(SIGCHLD, SIG_IGN);

	// Cases read and change this CPU's state across their sleeps: the
	// runner stays on the CPU it starts on.
	set_cpus_allowed_ptr(current, cpumask_of(smp_processor_id()));

	for (const ktest_case *c = __ktest_cases_start; c < __ktest_cases_end; c++) {
		if (suite_selected(suites, c->suite) && !c->late)
			run_case(c);
	}
	// Start-up goes on to its end, where ktest_run_late reports.
	if (!tally.nr_late)
		report_and_exit();
	return 0;
}
late_initcall(ktest_run_all);

/* Called by kernel_init once start-up is done: the late cases, then the verdict. */
extern "C" void ktest_run_late(void)
{
	if (!tally.nr_late)
		return;
	for (int i = 0; i < tally.nr_late; i++)
		run_case(&tally.late[i]);
	report_and_exit();
}
