/*
 * User mode through the real vectors: system calls keep the user's
 * registers and return -ENOSYS for numbers without a call, user faults
 * end in the signal their class gives, and the mitigation vector tables
 * hand over to the real stubs with x30 intact.
 */
#include "el0_harness.h"
#include <asm/thread_info.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/signal.h>

extern "C" {
extern const char el0_svc_probe_start[], el0_svc_probe_end[], el0_svc_probe_brk[];
extern const char el0_udf_start[], el0_udf_end[];
extern const char el0_load_start[], el0_load_end[];
extern char __bp_harden_el1_vectors[];
}

namespace {

constexpr u64 DUMP_OFFSET = EL0_PAGE_SIZE / 2; // the probe stores at its SP
constexpr u64 TLS = 0x7e57'0000'cafe'f00dULL;

u64 pattern(int reg)
{
	return 0x5a00'0000'0000'0000ULL | (static_cast<u64>(reg) << 32) | (0x1111U * reg);
}

struct svc_outcome {
	struct el0_result res;
	const u64 *dump; // x0-x30, sp, tpidr_el0, tpidrro_el0
};

svc_outcome run_svc_probe(u64 nr, unsigned long vbar = 0, u64 tpidrro = 0, unsigned long flags = 0)
{
	struct el0_program prog = {};
	prog.code_start = el0_svc_probe_start;
	prog.code_end = el0_svc_probe_end;
	for (int i = 0; i < 31; i++)
		prog.regs[i] = pattern(i);
	prog.regs[8] = nr;
	prog.tpidr_el0 = TLS;
	prog.tpidrro_el0 = tpidrro;
	prog.vbar = vbar;
	prog.thread_flags = flags;
	svc_outcome out = {};
	el0_run(&prog, &out.res);
	out.dump = el0_data() + DUMP_OFFSET / sizeof(u64);
	return out;
}

/* Everything but x0 is what the program had before the call. */
void expect_registers_kept(struct ktest *t, const svc_outcome &o, u64 nr)
{
	for (int i = 1; i < 31; i++)
		EXPECT_EQ(o.dump[i], i == 8 ? nr : pattern(i));
	EXPECT_EQ(o.dump[31], EL0_DATA_VA + DUMP_OFFSET);
	EXPECT_EQ(o.dump[32], TLS);
	EXPECT_EQ(o.dump[33], 0ULL);
}

const struct {
	u64 nr;
} unwired_numbers[] = {
	{ 441 }, { 0xffffffff }, { 42 }, { 288 }, { 290 }, { 425 }, { 427 },
	{ 0xffff'ffff'ffff'ffffULL },
};

} // namespace

KTEST_TABLE(el0, svc_without_a_call_returns_enosys, unwired_numbers, c)
{
	svc_outcome o = run_svc_probe(c.nr);
	EXPECT_EQ(o.dump[0], static_cast<u64>(-ENOSYS));
	expect_registers_kept(t, o, c.nr);
}

KTEST(el0, user_brk_ends_the_task_with_sigtrap)
{
	svc_outcome o = run_svc_probe(441);
	EXPECT_EQ(o.res.signo, SIGTRAP);
	EXPECT_EQ(o.res.code, TRAP_BRKPT);
	EXPECT_EQ(o.res.addr, EL0_CODE_VA + (el0_svc_probe_brk - el0_svc_probe_start));
	EXPECT_EQ(o.res.exit_code, SIGTRAP);
}

/* Work pending at the first return runs through do_notify_resume. */
KTEST(el0, pending_work_is_done_before_user_mode)
{
	const unsigned long work = TF_BIT(TF_NOTIFY_RESUME) | TF_BIT(TF_NEED_RESCHED);
	svc_outcome o = run_svc_probe(441, 0, 0, work);
	EXPECT_EQ(o.dump[0], static_cast<u64>(-ENOSYS));
	expect_registers_kept(t, o, 441);
	EXPECT_EQ(o.res.signo, SIGTRAP);
	EXPECT_EQ(o.res.thread_flags & (work | TF_BIT(TF_SIGPENDING)), 0UL);
}

/*
 * Each branch-history table enters the real stub with x30 restored and
 * TPIDRRO_EL0 (where x30 waited) cleared.
 */
KTEST(el0, mitigation_tables_keep_x30_and_clear_tpidrro)
{
	for (int table = 0; table < 3; table++) {
		unsigned long vbar = reinterpret_cast<unsigned long>(__bp_harden_el1_vectors) + table * 2048;
		svc_outcome o = run_svc_probe(42, vbar, 0x0bad'0bad);
		EXPECT_EQ(o.dump[0], static_cast<u64>(-ENOSYS));
		expect_registers_kept(t, o, 42);
		EXPECT_EQ(o.res.signo, SIGTRAP);
	}
}

KTEST(el0, undefined_instruction_raises_sigill)
{
	struct el0_result res;
	ASSERT_TRUE(el0_run_code(el0_udf_start, el0_udf_end, 0, &res));
	EXPECT_EQ(res.signo, SIGILL);
	EXPECT_EQ(res.code, ILL_ILLOPC);
	EXPECT_EQ(res.addr, EL0_CODE_VA + 4);
}

KTEST(el0, load_from_unmapped_address_raises_sigsegv)
{
	struct el0_result res;
	ASSERT_TRUE(el0_run_code(el0_load_start, el0_load_end, 0x20000, &res));
	EXPECT_EQ(res.signo, SIGSEGV);
	EXPECT_EQ(res.code, SEGV_MAPERR);
	EXPECT_EQ(res.addr, 0x20000UL);
}
