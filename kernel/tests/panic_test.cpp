/* Taint, warnings, oops brackets and the options that steer a panic. */
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/panic.h>
#include <tovek/sched.h>
#include <tovek/string.h>
#include <asm/sysreg.h>

namespace {

/* Restores the taint mask however the case ends. */
class saved_taint {
public:
	saved_taint() : mask_(tainted_mask) {}
	~saved_taint() { tainted_mask = mask_; }

private:
	unsigned long mask_;
};

/* The 16 hex digits of the first end marker at or after p, or 0 with *found false. */
u64 end_trace_id(const char *p, bool *found, const char **after)
{
	static const char prefix[] = "---[ end trace ";
	const char *m = strstr(p, prefix);
	*found = false;
	if (!m)
		return 0;
	m += sizeof(prefix) - 1;
	u64 v = 0;
	for (int i = 0; i < 16; i++) {
		char c = m[i];
		unsigned int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 16;
		if (d == 16)
			return 0;
		v = v << 4 | d;
	}
	if (strncmp(m + 16, " ]---\n", 6))
		return 0;
	*found = true;
	*after = m + 16;
	return v;
}

} // namespace

/* The letters are per bit, in order, with the clear letter for every clear bit. */
static const struct {
	unsigned long mask;
	const char *text;
} taint_texts[] = {
	{ 0, "Not tainted" },
	{ 1UL << TAINT_WARN, "Tainted: G        W         -------- -  -" },
	{ 0xffffffffUL, "Tainted: PFSRMBUDAWCIOELKXTN????????r?tu?" },
	{ 1UL << 31, "Tainted: G                  -------- -  ?" },
};

KTEST_TABLE(panic, print_tainted_text, taint_texts, c)
{
	saved_taint saved;

	tainted_mask = c.mask;
	const char *s = print_tainted();
	EXPECT_STREQ(s, c.text);
	if (c.mask)
		EXPECT_EQ(strlen(s), 41UL);	// "Tainted: " and 32 letters
}

KTEST(panic, add_taint_sets_only_its_bit)
{
	saved_taint saved;

	tainted_mask = 0;
	add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK);
	add_taint(TAINT_FIRMWARE_WORKAROUND, LOCKDEP_NOW_UNRELIABLE);
	EXPECT_EQ(get_taint(), (1UL << TAINT_CPU_OUT_OF_SPEC) | (1UL << TAINT_FIRMWARE_WORKAROUND));
	EXPECT_EQ(test_taint(TAINT_CPU_OUT_OF_SPEC), 1);
	EXPECT_EQ(test_taint(TAINT_WARN), 0);

	// Bits accumulate and are never cleared by setting another.
	add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK);
	EXPECT_EQ(get_taint(), (1UL << TAINT_CPU_OUT_OF_SPEC) | (1UL << TAINT_FIRMWARE_WORKAROUND));

	// A flag past the table must not reach the mask (or shift out of it).
	ktest_capture_start();
	add_taint(TAINT_FLAGS_COUNT, LOCKDEP_STILL_OK);
	add_taint(64, LOCKDEP_STILL_OK);
	ktest_capture_stop();
	EXPECT_EQ(get_taint(), (1UL << TAINT_CPU_OUT_OF_SPEC) | (1UL << TAINT_FIRMWARE_WORKAROUND));
	EXPECT_EQ(test_taint(64), 0);
	EXPECT_EQ(ktest_capture_count("add_taint: no taint flag "), 2);
}

/* ----------------------------------------------------------- warnings */

static void warn_with_message(const char *file, int line, struct pt_regs *regs, const char *fmt, ...)
{
	struct warn_args args;

	args.fmt = fmt;
	va_start(args.args, fmt);
	__warn(file, line, __builtin_return_address(0), TAINT_WARN, regs, &args);
	va_end(args.args);
}

/* The report of the args form: cut line, WARNING line, message, stack, marker, in that order. */
KTEST(panic, warn_report_with_message)
{
	saved_taint saved;

	tainted_mask = 0;
	ktest_capture_start();
	warn_with_message("fixture/warn.c", 77, nullptr, "value %d out of range\n", 5);
	ktest_capture_stop();

	const char *cut = strstr(ktest_capture_text(), "------------[ cut here ]------------\n");
	const char *report = strstr(ktest_capture_text(), "WARNING: CPU: 0 PID: 1 at fixture/warn.c:77 0x");
	const char *msg = strstr(ktest_capture_text(), "\nvalue 5 out of range\n");
	const char *modules = strstr(ktest_capture_text(), "Modules linked in:\n");
	const char *header = strstr(ktest_capture_text(), "CPU: 0 PID: 1 Comm: ");
	const char *trace = strstr(ktest_capture_text(), "Call trace:\n");
	bool found;
	const char *after;
	end_trace_id(ktest_capture_text(), &found, &after);

	ASSERT_TRUE(cut && report && msg && modules && header && trace && found);
	EXPECT_TRUE(cut < report && report < msg && msg < modules && modules < header);
	EXPECT_TRUE(header < trace && trace < after);
	EXPECT_EQ(ktest_capture_count("[ cut here ]"), 1);
	EXPECT_EQ(get_taint(), 1UL << TAINT_WARN);

	// Without a file the caller alone names the site; no message, no cut line.
	ktest_capture_start();
	__warn(nullptr, 0, reinterpret_cast<void *>(0x1234UL), TAINT_WARN, nullptr, nullptr);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: CPU: 0 PID: 1 at 0x1234\n"), 1);
	EXPECT_EQ(ktest_capture_count("[ cut here ]"), 0);
}

static noinline bool warn_site(bool cond)
{
	return WARN_ON(cond);
}

/* A WARN site resumes after its report and marks the kernel 'W'. */
KTEST(panic, warn_site_resumes_and_taints)
{
	saved_taint saved;

	tainted_mask = 0;
	ktest_capture_start();
	bool ret = warn_site(true);
	ktest_capture_stop();
	EXPECT_TRUE(ret);
	EXPECT_EQ(test_taint(TAINT_WARN), 1);
	EXPECT_EQ(ktest_capture_count("WARNING: CPU: 0 PID: 1 at "), 1);
	EXPECT_EQ(ktest_capture_count("Tainted: G        W "), 0);	// tainted only after the report
	bool found;
	const char *after;
	end_trace_id(ktest_capture_text(), &found, &after);
	EXPECT_TRUE(found);
}

/* Each marker shows the id of the one before plus one. */
KTEST(panic, oops_id_increments)
{
	ktest_capture_start();
	print_oops_end_marker();
	print_oops_end_marker();
	ktest_capture_stop();

	bool found1, found2;
	const char *after;
	u64 first = end_trace_id(ktest_capture_text(), &found1, &after);
	ASSERT_TRUE(found1);
	u64 second = end_trace_id(after, &found2, &after);
	ASSERT_TRUE(found2);
	EXPECT_NE(first, 0ULL);
	EXPECT_EQ(second, first + 1);
}

/* -------------------------------------------------- oops and panic owner */

/* The first oopsing CPU holds the pause; the second bracket counts it down. */
KTEST(panic, oops_pause_holds_then_releases)
{
	int saved = pause_on_oops;

	pause_on_oops = 0;
	EXPECT_EQ(oops_may_print(), 1);

	// A negative pause must not count down through the int range.
	pause_on_oops = -1;
	oops_enter();
	EXPECT_EQ(oops_may_print(), 1);

	pause_on_oops = 1;
	oops_enter();
	EXPECT_EQ(oops_may_print(), 0);
	ktest_capture_start();
	u64 freq = read_sysreg(cntfrq_el0);
	u64 start = read_sysreg(cntvct_el0);
	oops_exit();
	u64 waited_ms = (read_sysreg(cntvct_el0) - start) * 1000 / freq;
	ktest_capture_stop();
	EXPECT_EQ(oops_may_print(), 1);
	EXPECT_GE(waited_ms, 1000ULL);
	EXPECT_EQ(ktest_capture_count("---[ end trace "), 1);
	pause_on_oops = saved;
}

/* nmi_panic on the CPU that already owns the panic returns instead of deadlocking. */
KTEST(panic, nmi_panic_returns_on_the_owner)
{
	ASSERT_EQ(atomic_read(&panic_cpu), PANIC_CPU_INVALID);
	atomic_set(&panic_cpu, raw_smp_processor_id());
	ktest_capture_start();
	nmi_panic(nullptr, "must not panic");
	ktest_capture_stop();
	atomic_set(&panic_cpu, PANIC_CPU_INVALID);
	EXPECT_EQ(ktest_capture_len(), 0UL);
}

/* ------------------------------------------------------ early options */

static const struct {
	const char *value;
	int start, err, after;
} oops_cases[] = {
	{ "panic", 0, 0, 1 },
	{ "continue", 0, 0, 0 },	// accepted and ignored
	{ "continue", 1, 0, 1 },
	{ "", 1, 0, 1 },
	{ nullptr, 0, -EINVAL, 0 },	// the option without a value
};

KTEST_TABLE(panic, oops_option, oops_cases, c)
{
	int saved = panic_on_oops;
	char buf[32];
	char *arg = c.value ? strcpy(buf, c.value) : nullptr;

	panic_on_oops = c.start;
	EXPECT_EQ(oops_setup(arg), c.err);
	EXPECT_EQ(panic_on_oops, c.after);
	panic_on_oops = saved;
}

static const struct {
	const char *value;
	int err;
	unsigned long mask;
	bool nousertaint;
} panic_on_taint_cases[] = {
	{ "0x200", 0, 0x200, false },
	{ "200,nousertaint", 0, 0x200, true },
	{ "200,other", 0, 0x200, false },
	{ "1ffffffff", 0, 0xffffffff, false },	// cut to the 32 taint bits
	{ "100000000", -EINVAL, 0, false },	// nothing left after the cut
	{ "0", -EINVAL, 0, false },
	{ "0x", -EINVAL, 0, false },
	{ "", -EINVAL, 0, false },
	{ "20g", -EINVAL, 0, false },
	{ ",nousertaint", -EINVAL, 0, false },
	{ "10000000000000000", -EINVAL, 0, false },	// past 64 bits
	{ nullptr, -EINVAL, 0, false },
};

KTEST_TABLE(panic, panic_on_taint_option, panic_on_taint_cases, c)
{
	char buf[32];
	char *arg = c.value ? strcpy(buf, c.value) : nullptr;

	panic_on_taint = 0;
	panic_on_taint_nousertaint = false;
	ktest_capture_start();
	int err = panic_on_taint_setup(arg);
	ktest_capture_stop();
	// Left set, the next taint of a test would panic.
	unsigned long mask = panic_on_taint;
	bool nousertaint = panic_on_taint_nousertaint;
	panic_on_taint = 0;
	panic_on_taint_nousertaint = false;

	EXPECT_EQ(err, c.err);
	EXPECT_EQ(mask, c.mask);
	EXPECT_EQ(nousertaint, c.nousertaint);
	if (!c.err) {
		char expected[96];
		snprintf(expected, sizeof(expected),
			 "panic_on_taint: bitmask=0x%lx nousertaint_mode=%sabled\n", c.mask,
			 c.nousertaint ? "en" : "dis");
		EXPECT_STREQ(ktest_capture_text(), expected);
	} else {
		EXPECT_EQ(ktest_capture_len(), 0UL);
	}
}

/* --------------------------------------------------------- stack dumps */

KTEST(panic, dump_stack_header_and_trace)
{
	char saved[sizeof(dump_stack_arch_desc_str)];
	memcpy(saved, dump_stack_arch_desc_str, sizeof(saved));

	dump_stack_set_arch_desc("%s (DT)", "ktest machine");
	ktest_capture_start();
	dump_stack();
	ktest_capture_stop();
	memcpy(dump_stack_arch_desc_str, saved, sizeof(saved));

	char expected[96];
	snprintf(expected, sizeof(expected), "CPU: 0 PID: 1 Comm: %.20s %s ", current->comm,
		 print_tainted());
	const char *header = strstr(ktest_capture_text(), expected);
	const char *hw = strstr(ktest_capture_text(), "\nHardware name: ktest machine (DT)\n");
	const char *trace = strstr(ktest_capture_text(), "Call trace:\n");
	ASSERT_TRUE(header && hw && trace);
	EXPECT_TRUE(header < hw && hw < trace);
}

KTEST(panic, arch_desc_truncates_at_127)
{
	char saved[sizeof(dump_stack_arch_desc_str)];
	char long_name[201];

	memcpy(saved, dump_stack_arch_desc_str, sizeof(saved));
	memset(long_name, 'm', 200);
	long_name[200] = '\0';
	dump_stack_set_arch_desc("%s", long_name);
	size_t len = strlen(dump_stack_arch_desc_str);
	bool prefix_kept = !strncmp(dump_stack_arch_desc_str, long_name, 127);
	memcpy(dump_stack_arch_desc_str, saved, sizeof(saved));

	EXPECT_EQ(len, 127UL);
	EXPECT_TRUE(prefix_kept);
}
