/*
 * Traps: exception-class names, undefined-instruction and BRK hooks in
 * both modes, BUG and WARN sites through the real BRK path, emulation of
 * the system instructions user mode may trap on, PC alignment, the
 * RAS SError policy, the taint string and the I/O-memory copies.
 */
#include "el0_harness.h"
#include <asm/cpufeature.h>
#include <asm/debug-monitors.h>
#include <asm/esr.h>
#include <asm/io.h>
#include <asm/ptrace.h>
#include <asm/sections.h>
#include <asm/sysreg.h>
#include <asm/traps.h>
#include <tovek/bug.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/signal.h>
#include <tovek/string.h>

extern "C" {
extern const char traps_el0_udf_start[], traps_el0_udf_end[];
extern const char traps_el0_brk_start[], traps_el0_brk_end[];
extern const char traps_el0_wfi_start[], traps_el0_wfi_end[];
extern const char traps_el0_mrs_start[], traps_el0_mrs_end[];
extern const char traps_el0_cache_start[], traps_el0_cache_end[];
extern const char traps_el0_branch_start[], traps_el0_branch_end[];
void traps_test_bug_site(void);
}

namespace {

/* The saved PSTATE mode of kernel code: EL2h when the kernel runs at EL2 (VHE). */
u64 kernel_mode(void)
{
	return read_sysreg(CurrentEL) == CurrentEL_EL2 ? PSR_MODE_EL2h : PSR_MODE_EL1h;
}

constexpr u64 EL0_MODE_MASK = PSR_MODE_MASK | PSR_MODE32_BIT;

} // namespace

/* ------------------------------------------------------ class names */

static const struct {
	u32 esr;
	const char *name;
} esr_classes[] = {
	{ 0x00000000, "Unknown/Uncategorized" },
	{ 0x56000000, "SVC (AArch64)" },
	{ 0x97ffffff, "DABT (current EL)" },	// the syndrome bits do not matter
	{ 0xbe000000, "SError" },
	{ 0xf2000800, "BRK (AArch64)" },
	{ 0x70000000, "FPAC" },
	{ 0x08000000, "UNRECOGNIZED EC" },	// 0x02
	{ 0x5c000000, "SMC (AArch64)" },
	{ 0x6c000000, "UNRECOGNIZED EC" },	// 0x1b
	{ 0x74000000, "UNRECOGNIZED EC" },	// 0x1d
	{ 0xfc000000, "UNRECOGNIZED EC" },	// 0x3f
};

KTEST_TABLE(traps, esr_class_names, esr_classes, c)
{
	EXPECT_STREQ(esr_get_class_string(c.esr), c.name);
}

/* ------------------------------------------------------ undef hooks */

namespace {

struct hook_record {
	int calls;
	u32 instr;
};
hook_record undef_a, undef_b, undef_user;

int record_and_skip(hook_record *r, struct pt_regs *regs, u32 instr)
{
	r->calls++;
	r->instr = instr;
	arm64_skip_faulting_instruction(regs, 4);
	return 0;
}

int undef_a_fn(struct pt_regs *regs, u32 instr) { return record_and_skip(&undef_a, regs, instr); }
int undef_b_fn(struct pt_regs *regs, u32 instr) { return record_and_skip(&undef_b, regs, instr); }
int undef_user_fn(struct pt_regs *regs, u32 instr) { return record_and_skip(&undef_user, regs, instr); }

struct undef_hook hook_a, hook_b, hook_user;

/* Unregisters on every way out of a case, so no hook outlives it. */
class undef_hook_guard {
public:
	explicit undef_hook_guard(struct undef_hook *h) : h_(h) { register_undef_hook(h_); }
	~undef_hook_guard() { unregister_undef_hook(h_); }
	undef_hook_guard(const undef_hook_guard &) = delete;
	undef_hook_guard &operator=(const undef_hook_guard &) = delete;

private:
	struct undef_hook *h_;
};

void set_hook(struct undef_hook *h, u32 mask, u32 val, u64 pmask, u64 pval,
	      int (*fn)(struct pt_regs *, u32))
{
	*h = {};
	h->instr_mask = mask;
	h->instr_val = val;
	h->pstate_mask = pmask;
	h->pstate_val = pval;
	h->fn = fn;
}

noinline int run_udf_1234(void)
{
	int after = 0;
	asm volatile(".inst 0x00001234\n\tmov %w0, #1" : "+r"(after) : : "memory");
	return after;
}

noinline void run_udf_1235(void)
{
	asm volatile(".inst 0x00001235" : : : "memory");
}

} // namespace

KTEST(traps, kernel_undef_hook_emulates_the_instruction)
{
	undef_a = {};
	set_hook(&hook_a, 0xffffffff, 0x00001234, PSR_MODE_MASK, kernel_mode(), undef_a_fn);
	undef_hook_guard g(&hook_a);

	EXPECT_EQ(run_udf_1234(), 1);	// resumed after the instruction
	EXPECT_EQ(undef_a.calls, 1);
	EXPECT_EQ(undef_a.instr, 0x00001234U);
}

/*
 * Walked from the head, the last match is the earliest registration; a
 * hook whose PSTATE condition fails is no match at all.
 */
KTEST(traps, earliest_matching_undef_hook_is_called)
{
	undef_a = {};
	undef_b = {};
	undef_user = {};
	set_hook(&hook_user, 0xffffffff, 0x00001235, EL0_MODE_MASK, PSR_MODE_EL0t, undef_user_fn);
	set_hook(&hook_a, 0xffffffff, 0x00001235, PSR_MODE_MASK, kernel_mode(), undef_a_fn);
	set_hook(&hook_b, 0xfffff000, 0x00001000, PSR_MODE_MASK, kernel_mode(), undef_b_fn);
	undef_hook_guard gu(&hook_user);
	undef_hook_guard ga(&hook_a);
	undef_hook_guard gb(&hook_b);

	run_udf_1235();
	EXPECT_EQ(undef_a.calls, 1);
	EXPECT_EQ(undef_b.calls, 0);
	EXPECT_EQ(undef_user.calls, 0);
}

KTEST(traps, user_undef_hook_sees_the_user_instruction)
{
	undef_user = {};
	set_hook(&hook_user, 0xffffffff, 0x00000077, EL0_MODE_MASK, PSR_MODE_EL0t, undef_user_fn);
	undef_hook_guard g(&hook_user);

	struct el0_result res;
	ASSERT_TRUE(el0_run_code(traps_el0_udf_start, traps_el0_udf_end, 0, &res));

	EXPECT_EQ(undef_user.calls, 1);
	EXPECT_EQ(undef_user.instr, 0x00000077U);
	EXPECT_EQ(res.signo, SIGTRAP);	// the BRK after the emulated instruction
	EXPECT_EQ(res.addr, EL0_CODE_VA + 4);
}

/* ------------------------------------------------------- BRK hooks */

namespace {

struct brk_record {
	int calls;
	unsigned long comment;
};
brk_record brk_first, brk_second, brk_wrong_list;

int brk_record_and_skip(brk_record *r, struct pt_regs *regs, unsigned long esr)
{
	r->calls++;
	r->comment = esr & ESR_ELx_BRK64_ISS_COMMENT_MASK;
	arm64_skip_faulting_instruction(regs, 4);
	return DBG_HOOK_HANDLED;
}

int brk_first_fn(struct pt_regs *regs, unsigned long esr) { return brk_record_and_skip(&brk_first, regs, esr); }
int brk_second_fn(struct pt_regs *regs, unsigned long esr) { return brk_record_and_skip(&brk_second, regs, esr); }
int brk_wrong_list_fn(struct pt_regs *regs, unsigned long esr) { return brk_record_and_skip(&brk_wrong_list, regs, esr); }

struct break_hook brk_hook_first, brk_hook_second, brk_hook_wrong_list;

void set_break_hook(struct break_hook *h, u16 imm, u16 mask, int (*fn)(struct pt_regs *, unsigned long))
{
	*h = {};
	h->imm = imm;
	h->mask = mask;
	h->fn = fn;
}

class break_hook_guard {
public:
	break_hook_guard(struct break_hook *h, bool user) : h_(h), user_(user)
	{
		if (user_)
			register_user_break_hook(h_);
		else
			register_kernel_break_hook(h_);
	}
	~break_hook_guard()
	{
		if (user_)
			unregister_user_break_hook(h_);
		else
			unregister_kernel_break_hook(h_);
	}
	break_hook_guard(const break_hook_guard &) = delete;
	break_hook_guard &operator=(const break_hook_guard &) = delete;

private:
	struct break_hook *h_;
	bool user_;
};

noinline int run_brk_123(void)
{
	int after = 0;
	asm volatile("brk #0x123\n\tmov %w0, #1" : "+r"(after) : : "memory");
	return after;
}

void reset_brk_records(void)
{
	brk_first = {};
	brk_second = {};
	brk_wrong_list = {};
}

} // namespace

/* The mask clears comment bits before the compare; one hook is called. */
KTEST(traps, kernel_brk_goes_to_earliest_matching_kernel_hook)
{
	reset_brk_records();
	set_break_hook(&brk_hook_wrong_list, 0x123, 0, brk_wrong_list_fn);
	set_break_hook(&brk_hook_first, 0x120, 0xf, brk_first_fn);
	set_break_hook(&brk_hook_second, 0x123, 0, brk_second_fn);
	break_hook_guard gw(&brk_hook_wrong_list, true);
	break_hook_guard g1(&brk_hook_first, false);
	break_hook_guard g2(&brk_hook_second, false);

	EXPECT_EQ(run_brk_123(), 1);
	EXPECT_EQ(brk_first.calls, 1);
	EXPECT_EQ(brk_first.comment, 0x123UL);
	EXPECT_EQ(brk_second.calls, 0);
	EXPECT_EQ(brk_wrong_list.calls, 0);
}

KTEST(traps, user_brk_goes_to_user_hooks_only)
{
	reset_brk_records();
	set_break_hook(&brk_hook_wrong_list, 0x5, 0, brk_wrong_list_fn);
	set_break_hook(&brk_hook_first, 0x5, 0, brk_first_fn);
	break_hook_guard gw(&brk_hook_wrong_list, false);
	break_hook_guard g1(&brk_hook_first, true);

	struct el0_result res;
	ASSERT_TRUE(el0_run_code(traps_el0_brk_start, traps_el0_brk_end, 0, &res));

	EXPECT_EQ(brk_first.calls, 1);
	EXPECT_EQ(brk_wrong_list.calls, 0);
	// BRK #9 has no hook: SIGTRAP at its address.
	EXPECT_EQ(res.signo, SIGTRAP);
	EXPECT_EQ(res.code, TRAP_BRKPT);
	EXPECT_EQ(res.addr, EL0_CODE_VA + 4);
}

/* ------------------------------------------------------- BUG and WARN */

/* Never called: its table entry is what report_bug is asked about. */
static constexpr int bug_site_line = __LINE__ + 3;
extern "C" __used noinline void traps_test_bug_site(void)
{
	BUG();
}

namespace {

constexpr int warn_site_line = __LINE__ + 3;
noinline bool warn_site(bool cond, int *after)
{
	bool ret = WARN_ON(cond);
	*after = 1;
	return ret;
}

constexpr int warn_once_site_line = __LINE__ + 3;
noinline bool warn_once_site(void)
{
	return WARN_ON_ONCE(true);
}

noinline void warn_message_site(int v)
{
	WARN(true, "traps test message %d\n", v);
}

const struct bug_entry *entry_at_line(int line)
{
	for (const struct bug_entry *b = __start___bug_table; b < __stop___bug_table; b++)
		if (b->line == line && !strcmp(bug_file(b), __FILE__))
			return b;
	return nullptr;
}

} // namespace

/* Every entry names a BRK #0x800 in kernel or init text and a file name in the image. */
KTEST(traps, bug_table_entries_point_at_brk_sites)
{
	constexpr u32 brk_bug = 0xd4200000 | (BUG_BRK_IMM << 5);
	unsigned long text = reinterpret_cast<unsigned long>(_stext);
	unsigned long etext = reinterpret_cast<unsigned long>(_etext);
	unsigned long inittext = reinterpret_cast<unsigned long>(__inittext_begin);
	unsigned long einittext = reinterpret_cast<unsigned long>(__inittext_end);
	unsigned long end = reinterpret_cast<unsigned long>(_end);

	ASSERT_TRUE(+__stop___bug_table > +__start___bug_table);
	for (struct bug_entry *b = __start___bug_table; b < __stop___bug_table; b++) {
		t->row = b - __start___bug_table;
		unsigned long addr = bug_addr(b);
		unsigned long file = reinterpret_cast<unsigned long>(bug_file(b));
		ASSERT_TRUE((addr >= text && addr < etext) || (addr >= inittext && addr < einittext));
		EXPECT_EQ(*reinterpret_cast<const u32 *>(addr), brk_bug);
		EXPECT_TRUE(file >= text && file < end && bug_file(b)[0]);
		EXPECT_TRUE(find_bug(addr) == b);
	}
	t->row = -1;
}

KTEST(traps, report_bug_tells_bug_sites_from_other_addresses)
{
	const struct bug_entry *bug = entry_at_line(bug_site_line);
	ASSERT_TRUE(bug != nullptr);
	EXPECT_EQ(bug->flags, 0);	// a BUG: not a warning, no taint

	ktest_capture_start();
	enum bug_trap_type type = report_bug(bug_addr(bug), nullptr);
	ktest_capture_stop();
	EXPECT_EQ(type, BUG_TRAP_TYPE_BUG);

	char expected[256];
	snprintf(expected, sizeof(expected), "------------[ cut here ]------------\nkernel BUG at %s:%d!\n",
		 __FILE__, bug_site_line);
	EXPECT_STREQ(ktest_capture_text(), expected);

	EXPECT_EQ(report_bug(reinterpret_cast<unsigned long>(ktest_capture_text()), nullptr), BUG_TRAP_TYPE_NONE);
	EXPECT_EQ(report_bug(bug_addr(bug) + 4, nullptr), BUG_TRAP_TYPE_NONE);
	EXPECT_TRUE(find_bug(0) == nullptr);
}

KTEST(traps, warn_site_reports_resumes_and_taints)
{
	int after = 0;

	ktest_capture_start();
	bool ret = warn_site(true, &after);
	ktest_capture_stop();

	EXPECT_TRUE(ret);
	EXPECT_EQ(after, 1);
	EXPECT_EQ(test_taint(TAINT_WARN), 1);

	char expected[256];
	snprintf(expected, sizeof(expected), "WARNING: CPU: 0 PID: 1 at %s:%d ", __FILE__,
		 warn_site_line);
	EXPECT_EQ(ktest_capture_count(expected), 1);
	EXPECT_EQ(ktest_capture_count("------------[ cut here ]------------\n"), 1);
	EXPECT_EQ(ktest_capture_count("Modules linked in:\n"), 1);
	EXPECT_EQ(ktest_capture_count("\npc : "), 1);
	EXPECT_EQ(ktest_capture_count("x1 : "), 1);
	EXPECT_EQ(ktest_capture_count("Call trace:\n"), 1);
	EXPECT_EQ(ktest_capture_count("---[ end trace "), 1);

	// A false condition does not trap.
	ktest_capture_start();
	after = 0;
	EXPECT_FALSE(warn_site(false, &after));
	ktest_capture_stop();
	EXPECT_EQ(after, 1);
	EXPECT_EQ(ktest_capture_len(), 0UL);
}

KTEST(traps, warn_once_site_reports_once)
{
	const struct bug_entry *bug = entry_at_line(warn_once_site_line);
	ASSERT_TRUE(bug != nullptr);
	EXPECT_EQ(bug->flags & (BUGFLAG_WARNING | BUGFLAG_ONCE), BUGFLAG_WARNING | BUGFLAG_ONCE);
	EXPECT_EQ(BUG_GET_TAINT(bug), TAINT_WARN);

	ktest_capture_start();
	EXPECT_TRUE(warn_once_site());
	EXPECT_TRUE(warn_once_site());
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: CPU: "), 1);
	EXPECT_TRUE(bug->flags & BUGFLAG_DONE);
}

KTEST(traps, warn_message_comes_before_the_report)
{
	ktest_capture_start();
	warn_message_site(42);
	ktest_capture_stop();

	const char *msg = strstr(ktest_capture_text(), "traps test message 42\n");
	const char *report = strstr(ktest_capture_text(), "WARNING: CPU: ");
	ASSERT_TRUE(msg != nullptr);
	ASSERT_TRUE(report != nullptr);
	EXPECT_TRUE(msg < report);
	// One report, one cut line: the message printed it, the trap does not again.
	const char *cut = strstr(ktest_capture_text(), "[ cut here ]");
	ASSERT_TRUE(cut != nullptr);
	EXPECT_TRUE(cut < msg);
	EXPECT_TRUE(strstr(cut + 1, "[ cut here ]") == nullptr);
}

/* Bit 9 alone: G, eight blanks, W, nine blanks, eight dashes, blank, dash, two blanks, dash. */
KTEST(traps, taint_string)
{
	unsigned long saved = tainted_mask;

	tainted_mask = 0;
	EXPECT_STREQ(print_tainted(), "Not tainted");
	tainted_mask = 1UL << TAINT_WARN;
	EXPECT_STREQ(print_tainted(), "Tainted: G        W         -------- -  -");
	tainted_mask = (1UL << 0) | (1UL << TAINT_DIE) | (1UL << 31);
	EXPECT_STREQ(print_tainted(), "Tainted: P      D           -------- -  ?");
	tainted_mask = saved;
}

/* ------------------------------------- system instructions from EL0 */

namespace {

#define SCTLR_ELx_UCT (1UL << 15)
#define SCTLR_ELx_NTWI (1UL << 16)
#define SCTLR_ELx_UCI (1UL << 26)
#define CNTKCTL_EL0PCTEN (1UL << 0)
#define CNTKCTL_EL0VCTEN (1UL << 1)

/*
 * Makes user mode trap on what the boot configuration lets it do itself
 * (cache maintenance, CTR_EL0, WFI, the counter), for one case.
 */
class el0_traps_on {
public:
	el0_traps_on()
	{
		sctlr_ = read_sysreg(sctlr_el1);
		cntkctl_ = read_sysreg(cntkctl_el1);
		write_sysreg(sctlr_ & ~(SCTLR_ELx_UCT | SCTLR_ELx_NTWI | SCTLR_ELx_UCI), sctlr_el1);
		write_sysreg(cntkctl_ & ~(CNTKCTL_EL0PCTEN | CNTKCTL_EL0VCTEN), cntkctl_el1);
		isb();
	}
	~el0_traps_on()
	{
		write_sysreg(sctlr_, sctlr_el1);
		write_sysreg(cntkctl_, cntkctl_el1);
		isb();
	}
	el0_traps_on(const el0_traps_on &) = delete;
	el0_traps_on &operator=(const el0_traps_on &) = delete;

private:
	u64 sctlr_, cntkctl_;
};

struct el0_result run_program(const char *start, const char *end, u64 x1 = 0)
{
	struct el0_result res;
	if (!el0_run_code(start, end, x1, &res))
		res.signo = -1;
	return res;
}

constexpr u64 DUMP_OFFSET = EL0_PAGE_SIZE / 2; // the programs store at their SP

} // namespace

KTEST(traps, trapped_wfi_is_skipped)
{
	// QEMU takes the EL0 WFI trap control from SCTLR_EL1 even when E2H and
	// TGE route EL0 to EL2, so the trap cannot be turned on from EL2 there.
	if (read_sysreg(CurrentEL) == CurrentEL_EL2) {
		ktest_skip(t, "the kernel runs at EL2");
		return;
	}
	el0_traps_on traps;
	struct el0_result res = run_program(traps_el0_wfi_start, traps_el0_wfi_end);
	EXPECT_EQ(res.signo, SIGTRAP);
	EXPECT_EQ(res.addr, EL0_CODE_VA + 4);
}

/* The reads land in their registers; a read into XZR leaves SP alone. */
KTEST(traps, trapped_register_reads_are_emulated)
{
	u64 before, after;
	struct el0_result res;
	{
		el0_traps_on traps;
		before = read_sysreg(cntvct_el0);
		res = run_program(traps_el0_mrs_start, traps_el0_mrs_end);
		isb();
		after = read_sysreg(cntvct_el0);
	}
	const u64 *dump = el0_data() + DUMP_OFFSET / sizeof(u64);

	EXPECT_EQ(res.signo, SIGTRAP);
	EXPECT_EQ(res.addr, EL0_CODE_VA + 7 * 4);
	EXPECT_EQ(dump[0], arm64_ftr_reg_user_value(&arm64_ftr_reg_ctrel0));	// the system's view
	EXPECT_EQ(dump[1], read_sysreg(cntfrq_el0) & 0xffffffffU);
	EXPECT_GE(dump[2], before);
	EXPECT_LE(dump[2], after);
	EXPECT_EQ(dump[3], EL0_DATA_VA + DUMP_OFFSET);
}

static const struct {
	u64 x1;
	int signo, code;
	unsigned long addr;
} cache_maint_cases[] = {
	{ EL0_DATA_VA + 0x100, SIGTRAP, TRAP_BRKPT, EL0_CODE_VA + 16 },
	{ EL0_CODE_VA, SIGTRAP, TRAP_BRKPT, EL0_CODE_VA + 16 },	// read-only is enough
	{ 0x5a00000000000000UL | (EL0_DATA_VA + 0x100), SIGTRAP, TRAP_BRKPT, EL0_CODE_VA + 16 },
	{ 0x20000, SIGSEGV, SEGV_MAPERR, 0x20000 },			// unmapped
	{ 0x0001000000000000UL, SIGSEGV, SEGV_MAPERR, 0x0001000000000000UL }, // above the limit
	{ 0xff00ffffffffff00UL, SIGSEGV, SEGV_MAPERR, 0x0000ffffffffff00UL }, // reported untagged
	{ 0xffff800008000000UL, SIGSEGV, SEGV_MAPERR, 0xffff800008000000UL }, // kernel address
};

KTEST_TABLE(traps, trapped_cache_maintenance, cache_maint_cases, c)
{
	el0_traps_on traps;
	struct el0_result res = run_program(traps_el0_cache_start, traps_el0_cache_end, c.x1);
	EXPECT_EQ(res.signo, c.signo);
	EXPECT_EQ(res.code, c.code);
	EXPECT_EQ(res.addr, c.addr);
}

/* -------------------------------------------- PC alignment from EL0 */

KTEST(traps, misaligned_pc_raises_sigbus)
{
	struct el0_result res = run_program(traps_el0_branch_start, traps_el0_branch_end,
					    EL0_CODE_VA + 2);
	EXPECT_EQ(res.signo, SIGBUS);
	EXPECT_EQ(res.code, BUS_ADRALN);
	EXPECT_EQ(res.addr, EL0_CODE_VA + 2);
}

/* ------------------------------------------------------------ SError */

static const struct {
	unsigned int aet;
	bool fatal;
} ras_severities[] = {
	{ ESR_ELx_AET_CE, false },
	{ ESR_ELx_AET_UEO, false },
	{ ESR_ELx_AET_UEU, true },
	{ ESR_ELx_AET_UER, true },
};

KTEST_TABLE(traps, ras_serror_severity, ras_severities, c)
{
	if (!cpuid_field(read_sysreg(id_aa64pfr0_el1), 28)) {
		ktest_skip(t, "this CPU has no RAS extension");
		return;
	}
	unsigned long esr = (static_cast<unsigned long>(ESR_ELx_EC_SERROR) << ESR_ELx_EC_SHIFT) |
			    ESR_ELx_IL | (static_cast<unsigned long>(c.aet) << ESR_ELx_AET_SHIFT) |
			    ESR_ELx_FSC_SERROR;
	EXPECT_EQ(arm64_is_fatal_ras_serror(nullptr, esr), c.fatal);
}

/* ------------------------------------------------ I/O memory copies */

static const struct {
	unsigned int dev_off, mem_off;
	size_t len;
} io_cases[] = {
	{ 0, 0, 0 }, { 3, 1, 0 }, { 0, 0, 1 }, { 0, 0, 8 }, { 0, 3, 24 }, { 1, 0, 7 },
	{ 5, 2, 8 }, { 7, 7, 9 }, { 3, 6, 37 }, { 8, 1, 16 }, { 6, 0, 3 },
};

namespace {

struct io_buffers {
	alignas(8) u8 dev[96];
	alignas(8) u8 mem[96];
};
io_buffers io;

void fill(u8 *p, size_t n, u8 seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = static_cast<u8>(seed + i * 7);
}

/* The bytes outside [off, off + len) are still the guard value. */
bool guards_intact(const u8 *p, size_t n, size_t off, size_t len, u8 guard)
{
	for (size_t i = 0; i < n; i++)
		if ((i < off || i >= off + len) && p[i] != guard)
			return false;
	return true;
}

} // namespace

KTEST_TABLE(traps, io_copies_and_fill, io_cases, c)
{
	fill(io.dev, sizeof(io.dev), 0x11);
	memset(io.mem, 0xee, sizeof(io.mem));
	__memcpy_fromio(io.mem + c.mem_off, io.dev + c.dev_off, c.len);
	EXPECT_EQ(memcmp(io.mem + c.mem_off, io.dev + c.dev_off, c.len), 0);
	EXPECT_TRUE(guards_intact(io.mem, sizeof(io.mem), c.mem_off, c.len, 0xee));

	fill(io.mem, sizeof(io.mem), 0x33);
	memset(io.dev, 0xee, sizeof(io.dev));
	__memcpy_toio(io.dev + c.dev_off, io.mem + c.mem_off, c.len);
	EXPECT_EQ(memcmp(io.dev + c.dev_off, io.mem + c.mem_off, c.len), 0);
	EXPECT_TRUE(guards_intact(io.dev, sizeof(io.dev), c.dev_off, c.len, 0xee));

	memset(io.dev, 0xee, sizeof(io.dev));
	__memset_io(io.dev + c.dev_off, 0x1a5, c.len);	// only the low byte counts
	bool all = true;
	for (size_t i = 0; i < c.len; i++)
		all &= io.dev[c.dev_off + i] == 0xa5;
	EXPECT_TRUE(all);
	EXPECT_TRUE(guards_intact(io.dev, sizeof(io.dev), c.dev_off, c.len, 0xee));
}
