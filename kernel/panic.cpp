/*
 * Fatal errors: one CPU claims the machine, reports, stops the others and
 * then restarts after the panic timeout or waits for ever. Also the taint
 * mask, the brackets around an oops report, the warning report of a WARN
 * site and the options that steer them.
 * PENDING(sysctl): the sysctl files.
 * PENDING(debugfs): "clear_warn_once".
 * PENDING(procfs): /proc/execdomains.
 */
#include <tovek/atomic.h>
#include <tovek/bug.h>
#include <tovek/console.h>
#include <tovek/delay.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/kdebug.h>
#include <tovek/kernel.h>
#include <tovek/kexec.h>
#include <tovek/kmsg_dump.h>
#include <tovek/kstrtox.h>
#include <tovek/module.h>
#include <tovek/moduleparam.h>
#include <tovek/panic.h>
#include <tovek/sched.h>
#include <tovek/smp.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>
#include <asm/bitops.h>
#include <asm/boot.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/stacktrace.h>
#include <asm/sysreg.h>

#define PANIC_TIMER_STEP 100	// ms between watchdog touches while waiting
#define PANIC_BLINK_PERIOD 200	// ms between blink-state changes

extern "C" {

int panic_timeout;
int panic_on_oops = 1;
int panic_on_warn;
unsigned long panic_print;
unsigned long panic_on_taint;
bool panic_on_taint_nousertaint;
bool crash_kexec_post_notifiers;
int pause_on_oops;
int oops_in_progress;
unsigned long tainted_mask;
atomic_t panic_cpu = ATOMIC_INIT(PANIC_CPU_INVALID);
long (*panic_blink)(int state);

/* printk drops every message while this is set. */
int suppress_printk;

/* Filled with a random value once the random pools are up. */
unsigned long __stack_chk_guard = 0x595e9fbd94fda766UL;

}

static long no_blink(int state)
{
	return 0;
}

/* One step of the panic wait: blink when due, then 100 ms. Returns the new counter. */
static long panic_wait_step(long i, long *i_next, int *state)
{
	if (i >= *i_next) {
		*state ^= 1;
		i += panic_blink(*state);
		*i_next = i + PANIC_BLINK_PERIOD;
	}
	// PENDING(watchdog): touch_softlockup_watchdog, once the lockup detector exists.
	// Busy-wait: a panicking CPU must not sleep or take interrupts.
	mdelay(PANIC_TIMER_STEP);
	return i + PANIC_TIMER_STEP;
}

static void panic_print_sys_info(void)
{
	if (panic_print & PANIC_PRINT_ALL_PRINTK_MSG)
		console_flush_on_panic(CONSOLE_REPLAY_ALL);
	// PENDING(task): bit 0 (every task, show_state_filter) needs the task list (processes).
	if (panic_print & PANIC_PRINT_MEM_INFO)
		show_mem(0, nullptr);
	// PENDING(procfs): bit 2 (timer lists: sysrq_timer_list_show, which
	// comes with /proc/timer_list).
	// PENDING(trace): bit 4 (trace buffers).
	// Bit 3 has no effect in this build.
}

extern "C" {

__weak void nmi_panic_self_stop(struct pt_regs *regs)
{
	panic_smp_self_stop();
}

void emergency_restart(void)
{
	kmsg_dump(KMSG_DUMP_EMERG);
	machine_restart(nullptr);
}

void panic(const char *fmt, ...)
{
	// Never allocated at panic time; single owner by the panic_cpu claim.
	static char buf[1024];
	va_list args;
	long i, i_next = 0;
	int state = 0;
	// Later changes by a notifier must not reorder the sequence.
	bool post_notifiers = READ_ONCE(crash_kexec_post_notifiers);

	local_irq_disable();

	int this_cpu = raw_smp_processor_id();
	int old_cpu = atomic_cmpxchg(&panic_cpu, PANIC_CPU_INVALID, this_cpu);
	if (old_cpu != PANIC_CPU_INVALID && old_cpu != this_cpu)
		panic_smp_self_stop();

	console_verbose();
	bust_spinlocks(1);
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	pr_emerg("Kernel panic - not syncing: %s\n", buf);

	// An oops in progress has printed the stack already.
	if (!test_taint(TAINT_DIE) && oops_in_progress <= 1)
		dump_stack();

	if (!post_notifiers) {
		printk_safe_flush_on_panic();
		__crash_kexec(nullptr);
		smp_send_stop();
	} else {
		// The crash kernel starts after the notifiers: leave the others ready for its dump.
		crash_smp_send_stop();
	}

	atomic_notifier_call_chain(&panic_notifier_list, 0, buf);
	printk_safe_flush_on_panic();
	kmsg_dump(KMSG_DUMP_PANIC);

	if (post_notifiers)
		__crash_kexec(nullptr);

	// PENDING(tty): unblank_screen (virtual terminals) before the console.
	// PENDING(lockdep): debug_locks_off before the flush.
	console_unblank();
	// Print what is pending whoever holds the console lock: its holder
	// may be a CPU that was just stopped.
	console_flush_on_panic(CONSOLE_FLUSH_PENDING);
	panic_print_sys_info();

	if (!panic_blink)
		panic_blink = no_blink;

	if (panic_timeout > 0) {
		pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
		for (i = 0; i < panic_timeout * 1000L;)
			i = panic_wait_step(i, &i_next, &state);
	}
	if (panic_timeout != 0)
		emergency_restart();

	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", buf);
	suppress_printk = 1;
	local_irq_enable();
	for (i = 0;;)
		i = panic_wait_step(i, &i_next, &state);
}

void nmi_panic(struct pt_regs *regs, const char *msg)
{
	int this_cpu = raw_smp_processor_id();
	int old_cpu = atomic_cmpxchg(&panic_cpu, PANIC_CPU_INVALID, this_cpu);

	if (old_cpu == PANIC_CPU_INVALID)
		panic("%s", msg);
	else if (old_cpu != this_cpu)
		nmi_panic_self_stop(regs);
	// This CPU already panics: returning lets that panic go on.
}

void __stack_chk_fail(void)
{
	unsigned long ret = reinterpret_cast<unsigned long>(__builtin_return_address(0));
	// Strip the pointer-authentication code: bits above the address width
	// become copies of bit 55, as in an unsigned pointer.
	unsigned long pac = ~0UL << vabits_actual;
	ret = ret & (1UL << 55) ? ret | pac : ret & ~pac;
	// PENDING(kallsyms): %pB shows the bare address until kallsyms names it.
	panic("stack-protector: Kernel stack is corrupted in: %pB\n", reinterpret_cast<void *>(ret));
}

/* ------------------------------------------------------------ taint */

const struct taint_flag taint_flags[] = {
	{ 'P', 'G', true }, { 'F', ' ', true }, { 'S', ' ', false }, { 'R', ' ', false },
	{ 'M', ' ', false }, { 'B', ' ', false }, { 'U', ' ', false }, { 'D', ' ', false },
	{ 'A', ' ', false }, { 'W', ' ', false }, { 'C', ' ', true }, { 'I', ' ', false },
	{ 'O', ' ', true }, { 'E', ' ', true }, { 'L', ' ', false }, { 'K', ' ', true },
	{ 'X', ' ', true }, { 'T', ' ', true }, { 'N', ' ', true }, { '?', '-', false },
	{ '?', '-', false }, { '?', '-', false }, { '?', '-', false }, { '?', '-', false },
	{ '?', '-', false }, { '?', '-', false }, { '?', '-', false }, { 'r', ' ', false },
	{ '?', '-', false }, { 't', ' ', true }, { 'u', ' ', false }, { '?', '-', false },
};
static_assert(ARRAY_SIZE(taint_flags) == TAINT_FLAGS_COUNT);
static_assert(TAINT_FLAGS_COUNT <= sizeof(tainted_mask) * 8);

void add_taint(unsigned flag, int lockdep_ok)
{
	// A bit number past the table would shift out of the mask.
	if (flag >= TAINT_FLAGS_COUNT) {
		pr_warn("add_taint: no taint flag %u\n", flag);
		return;
	}
	// PENDING(lockdep): debug_locks_off for LOCKDEP_NOW_UNRELIABLE and its
	// "Disabling lock debugging due to kernel taint" line: no lock
	// debugging exists yet, so there is nothing to turn off.

	set_bit(flag, &tainted_mask);

	if (READ_ONCE(tainted_mask) & READ_ONCE(panic_on_taint)) {
		// Cleared first: the panic path may taint again.
		WRITE_ONCE(panic_on_taint, 0UL);
		panic("panic_on_taint set ...");
	}
}

int test_taint(unsigned flag)
{
	if (flag >= TAINT_FLAGS_COUNT)
		return 0;
	return (READ_ONCE(tainted_mask) >> flag) & 1;
}

unsigned long get_taint(void)
{
	return READ_ONCE(tainted_mask);
}

/* One static buffer: reports must not allocate. */
const char *print_tainted(void)
{
	static char buf[sizeof("Tainted: ") + TAINT_FLAGS_COUNT];
	static_assert(sizeof(buf) == 42);
	unsigned long mask = READ_ONCE(tainted_mask);

	if (!mask)
		return "Not tainted";

	char *s = buf + scnprintf(buf, sizeof(buf), "Tainted: ");
	for (unsigned int i = 0; i < TAINT_FLAGS_COUNT; i++)
		*s++ = (mask >> i) & 1 ? taint_flags[i].c_true : taint_flags[i].c_false;
	*s = '\0';
	return buf;
}

/* ------------------------------------------------------------- oops */

static int pause_on_oops_flag;
static int pause_on_oops_counter;
static DEFINE_SPINLOCK(pause_on_oops_lock);

void bust_spinlocks(int yes)
{
	if (yes) {
		++oops_in_progress;
		return;
	}
	// PENDING(tty): unblank_screen, with the virtual terminals.
	console_unblank();
	if (--oops_in_progress == 0)
		wake_up_klogd();
}

/*
 * The first CPU to oops prints freely; a later one (usually the first at
 * oops_exit) holds every other for pause_on_oops seconds.
 */
static void do_oops_enter_exit(void)
{
	unsigned long flags;
	// Read once: a pause turned off meanwhile must not start the count at 0.
	int pause = READ_ONCE(pause_on_oops);

	// A negative pause would count down through the whole int range.
	if (pause <= 0)
		return;

	spin_lock_irqsave(&pause_on_oops_lock, flags);
	if (!pause_on_oops_flag) {
		pause_on_oops_flag = 1;
	} else if (!pause_on_oops_counter) {
		pause_on_oops_counter = pause;
		do {
			spin_unlock(&pause_on_oops_lock);
			mdelay(1000);
			spin_lock(&pause_on_oops_lock);
		} while (--pause_on_oops_counter);
		pause_on_oops_flag = 0;
	} else {
		while (pause_on_oops_counter) {
			spin_unlock(&pause_on_oops_lock);
			mdelay(1);
			spin_lock(&pause_on_oops_lock);
		}
	}
	spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

int oops_may_print(void)
{
	return READ_ONCE(pause_on_oops_flag) == 0;
}

static u64 oops_id;

/* Seeded once, then counted up: markers of one boot differ, of two boots too. */
static int init_oops_id(void)
{
	if (!oops_id)
		// PENDING(random): get_random_bytes once the random pools exist; the
		// system counter stands in as the seed.
		oops_id = read_sysreg(cntvct_el0);
	else
		oops_id++;
	return 0;
}
late_initcall(init_oops_id);

void print_oops_end_marker(void)
{
	init_oops_id();
	pr_warn("---[ end trace %016llx ]---\n", static_cast<unsigned long long>(oops_id));
}

void oops_enter(void)
{
	// PENDING(trace): tracing_off.
	// PENDING(lockdep): debug_locks_off.
	do_oops_enter_exit();
}

void oops_exit(void)
{
	do_oops_enter_exit();
	print_oops_end_marker();
	kmsg_dump(KMSG_DUMP_OOPS);
}

/* ---------------------------------------------------------- warnings */

void __warn_printk(const char *fmt, ...)
{
	va_list args;

	pr_warn(CUT_HERE);
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs,
	    struct warn_args *args)
{
	// PENDING(trace): disable_trace_on_warning (tracing).
	if (args)
		pr_warn(CUT_HERE);

	if (file)
		pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", raw_smp_processor_id(),
			current->pid, file, line, caller);
	else
		pr_warn("WARNING: CPU: %d PID: %d at %pS\n", raw_smp_processor_id(), current->pid,
			caller);

	if (args)
		vprintk(args->fmt, args->args);

	if (panic_on_warn) {
		// A warning raised during this panic must only print.
		panic_on_warn = 0;
		panic("panic_on_warn set ...\n");
	}

	print_modules();
	if (regs)
		show_regs(regs);
	else
		dump_stack();
	print_oops_end_marker();
	add_taint(taint, LOCKDEP_STILL_OK);
}

/* ---------------------------------------------------- early options */

/* "oops=panic" makes every oops a panic; any other value changes nothing. */
int __init oops_setup(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "panic"))
		panic_on_oops = 1;
	return 0;
}

/* "panic_on_taint=MASK[,nousertaint]": panic the moment a bit of MASK is set. */
int __init panic_on_taint_setup(char *s)
{
	unsigned long mask;

	if (!s)
		return -EINVAL;
	char *mask_str = strsep(&s, ",");
	// Hexadecimal, with or without "0x".
	if (kstrtoul(mask_str, 16, &mask))
		return -EINVAL;
	mask &= TAINT_FLAGS_MAX;
	if (!mask)
		return -EINVAL;

	panic_on_taint = mask;
	if (s && !strcmp(s, "nousertaint"))
		panic_on_taint_nousertaint = true;

	pr_info("panic_on_taint: bitmask=0x%lx nousertaint_mode=%sabled\n", panic_on_taint,
		panic_on_taint_nousertaint ? "en" : "dis");
	return 0;
}

early_param("oops", oops_setup);
early_param("panic_on_taint", panic_on_taint_setup);

core_param(panic, panic_timeout, int, 0644);
core_param(panic_print, panic_print, ulong, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(crash_kexec_post_notifiers, crash_kexec_post_notifiers, bool, 0644);

/* -------------------- what the oops path needs from other subsystems */

void print_modules(void)
{
	// PENDING(module): the module loader; the kernel has no modules to list.
	printk(KERN_DEFAULT "Modules linked in:\n");
}

bool kexec_should_crash(struct task_struct *p)
{
	// PENDING(kexec): kexec; no crash kernel can be loaded.
	return false;
}

void crash_kexec(struct pt_regs *regs)
{
	// PENDING(kexec): kexec; with no crash kernel loaded there is nothing to boot.
}

void __crash_kexec(struct pt_regs *regs)
{
	// PENDING(kexec): kexec; with no crash kernel loaded the panic goes on.
}

}
