/*
 * Crash scenarios of the panic path: the knobs that decide whether a
 * warning panics, and what a panic does while it waits.
 */
#include <tovek/bug.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/notifier.h>
#include <tovek/panic.h>
#include <tovek/sched/task.h>
#include <tovek/string.h>

extern "C" void ktest_crash_panic(const char *name);
/* The library's scenarios (lib/tests/list_crash.cpp); returns if none matches. */
extern "C" void ktest_crash_lib(const char *name);

static long blink_extra_ms;
static int blinks;

/* Shows each call, so the console tells the rhythm and the states. */
static long blink_and_show(int state)
{
	printk("ktest: blink %d state %d\n", ++blinks, state);
	return blink_extra_ms;
}

/* Called only in the endless wait: the end line is out, the machine may go. */
static long power_off_on_first_blink(int state)
{
	// The blink comes after the end line: printing must be suppressed by then.
	pr_emerg("ktest: printed after the end line\n");
	machine_power_off();
}

/* Runs inside the panic: shows the action and the message it was handed. */
static int show_panic_notification(struct notifier_block *, unsigned long action, void *data)
{
	printk("ktest: panic notifier: action %lu, \"%s\"\n", action, static_cast<const char *>(data));
	return NOTIFY_DONE;
}

static struct notifier_block panic_watcher = { .notifier_call = show_panic_notification };

static noinline void warn_site(void)
{
	WARN_ON(true);
}

static noinline void smash_stack(void)
{
	__stack_chk_fail();
}

void ktest_crash_panic(const char *name)
{
	if (!strcmp(name, "warn-panic-on-taint")) {
		// panic_on_taint comes from the command line.
		warn_site();
	} else if (!strcmp(name, "panic-on-warn")) {
		panic_on_warn = 1;
		warn_site();
	} else if (!strcmp(name, "panic-blink")) {
		unsigned long long extra = 0;
		ktest_param_ull("ktest.blink_ms", &extra);
		blink_extra_ms = static_cast<long>(extra);
		panic_timeout = 1;
		panic_blink = blink_and_show;
		panic("ktest: blink rhythm");
	} else if (!strcmp(name, "panic-wait-for-ever")) {
		panic_timeout = 0;
		panic_blink = power_off_on_first_blink;
		panic("ktest: wait for ever");
	} else if (!strcmp(name, "stack-protector")) {
		smash_stack();
	} else if (!strcmp(name, "panic-notifier")) {
		atomic_notifier_chain_register(&panic_notifier_list, &panic_watcher);
		panic("ktest: notified %d", 42);
	} else if (!strcmp(name, "exit-init")) {
		// The first process is the last of its group: its end is the system's.
		do_exit(1 << 8);
	} else {
		ktest_crash_lib(name);
	}
}
