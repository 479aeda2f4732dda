/*
 * Fatal errors: print the reason and stop, or restart after the panic
 * timeout ("panic=" on the command line; negative restarts at once).
 * Also the taint mask, the brackets around an oops report and the
 * warning report of a WARN site.
 * PENDING: the panic notifier chain and the full panic sequence (panic_cpu
 * ownership, stopping other CPUs, kmsg dump, crash kernel), panic_on_warn,
 * panic_on_taint, pause_on_oops and their command-line options.
 */
#include <tovek/bug.h>
#include <tovek/kdebug.h>
#include <tovek/kernel.h>
#include <tovek/kexec.h>
#include <tovek/module.h>
#include <tovek/sched.h>
#include <asm/processor.h>
#include <asm/stacktrace.h>
#include <asm/sysreg.h>

extern "C" {

int panic_timeout;
int panic_on_oops = 1;
int oops_in_progress;
unsigned long tainted_mask;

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

/* ------------------------------------------------------------ taint */

struct taint_flag {
	char c_true;	// printed when the bit is set
	char c_false;	// and when it is clear
	bool module;	// also recorded per module
};

static constexpr struct taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
	{ 'P', 'G', true }, { 'F', ' ', true }, { 'S', ' ', false }, { 'R', ' ', false },
	{ 'M', ' ', false }, { 'B', ' ', false }, { 'U', ' ', false }, { 'D', ' ', false },
	{ 'A', ' ', false }, { 'W', ' ', false }, { 'C', ' ', true }, { 'I', ' ', false },
	{ 'O', ' ', true }, { 'E', ' ', true }, { 'L', ' ', false }, { 'K', ' ', true },
	{ 'X', ' ', true }, { 'T', ' ', true }, { 'N', ' ', true }, { '?', '-', false },
	{ '?', '-', false }, { '?', '-', false }, { '?', '-', false }, { '?', '-', false },
	{ '?', '-', false }, { '?', '-', false }, { '?', '-', false }, { 'r', ' ', false },
	{ '?', '-', false }, { 't', ' ', true }, { 'u', ' ', false }, { '?', '-', false },
};
static_assert(TAINT_FLAGS_COUNT <= sizeof(tainted_mask) * 8);

void add_taint(unsigned flag, int lockdep_ok)
{
	// PENDING: lock debugging (debug_locks_off and its message for
	// LOCKDEP_NOW_UNRELIABLE) and panic_on_taint.
	__atomic_fetch_or(&tainted_mask, 1UL << flag, __ATOMIC_RELAXED);
}

int test_taint(unsigned flag)
{
	return (__atomic_load_n(&tainted_mask, __ATOMIC_RELAXED) >> flag) & 1;
}

/* One static buffer: reports must not allocate. */
const char *print_tainted(void)
{
	static char buf[sizeof("Tainted: ") + TAINT_FLAGS_COUNT];
	unsigned long mask = __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED);

	if (!mask)
		return "Not tainted";

	char *s = buf + scnprintf(buf, sizeof(buf), "Tainted: ");
	for (unsigned int i = 0; i < TAINT_FLAGS_COUNT; i++)
		*s++ = (mask >> i) & 1 ? taint_flags[i].c_true : taint_flags[i].c_false;
	*s = '\0';
	return buf;
}

/* ------------------------------------------------------------- oops */

void bust_spinlocks(int yes)
{
	// PENDING: console_unblank and waking the log reader when the last oops ends.
	if (yes)
		++oops_in_progress;
	else
		--oops_in_progress;
}

void print_oops_end_marker(void)
{
	// PENDING: a random oops_id, seeded once and then incremented, once the
	// random pools exist.
	static u64 oops_id;
	pr_warn("---[ end trace %016llx ]---\n", static_cast<unsigned long long>(oops_id));
}

void oops_enter(void)
{
	// PENDING: tracing_off, debug_locks_off and the pause_on_oops wait.
}

void oops_exit(void)
{
	print_oops_end_marker();
	// PENDING: kmsg_dump (KMSG_DUMP_OOPS).
}

void nmi_panic(struct pt_regs *regs, const char *msg)
{
	// PENDING: panic_cpu; a CPU that already panics must return here and
	// another CPU must park itself, once more than one CPU runs.
	panic("%s", msg);
}

/* ---------------------------------------------------------- warnings */

#define CUT_HERE "------------[ cut here ]------------\n"

void __warn_printk(const char *fmt, ...)
{
	va_list args;

	pr_warn(CUT_HERE);
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs)
{
	// PENDING: disable_trace_on_warning and panic_on_warn. The bug-table
	// path passes no message: report_bug printed the cut line.
	if (file)
		pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", raw_smp_processor_id(),
			current->pid, file, line, caller);
	else
		pr_warn("WARNING: CPU: %d PID: %d at %pS\n", raw_smp_processor_id(), current->pid,
			caller);

	print_modules();
	if (regs)
		show_regs(regs);
	else
		dump_backtrace(nullptr, nullptr); // PENDING: dump_stack
	print_oops_end_marker();
	add_taint(taint, LOCKDEP_STILL_OK);
}

/* -------------------- what the oops path needs from other subsystems */

void print_modules(void)
{
	// PENDING: the module loader; the kernel has no modules to list.
	printk(KERN_DEFAULT "Modules linked in:\n");
}

int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap, int sig)
{
	// PENDING: the die notifier chain; with no notifier nobody claims the event.
	return NOTIFY_DONE;
}

bool kexec_should_crash(struct task_struct *p)
{
	// PENDING: kexec; no crash kernel can be loaded.
	return false;
}

void crash_kexec(struct pt_regs *regs)
{
	// PENDING: kexec; with no crash kernel loaded there is nothing to boot.
}

}
