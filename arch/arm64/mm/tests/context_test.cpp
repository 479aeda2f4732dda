/*
 * The ASID allocator, the address-space switch and the flush decision,
 * on a private allocator state (no user address space runs at boot, so
 * the tests may own the allocator while they run).
 */
#include "asid_sandbox.h"
#include <asm/cpufeature.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <asm/pgtable-hwdef.h>
#include <asm/suspend.h>
#include <asm/sysreg.h>
#include <asm/tlbflush.h>
#include <tovek/bitmap.h>
#include <tovek/cpumask.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/mm_types.h>
#include <tovek/sched.h>


/* ----------------------------------------------------------- boot set-up */

KTEST(asid, boot_allocator_matches_this_cpu)
{
	u32 field = cpuid_field(read_sysreg(id_aa64mmfr0_el1), 4);
	EXPECT_EQ(asid_bits, field == 2 ? 16U : 8U);
	ASSERT_TRUE(asid_map != nullptr);
	// Too few address spaces have run to use up the ASIDs: the generation is still the first.
	EXPECT_EQ(static_cast<u64>(atomic64_read(&asid_generation)) >> asid_bits, 1ULL);
	// Without isolation the odd ASIDs held back at boot were released. The
	// user tasks of earlier tests took the lowest ones: look at the top.
	if (!arm64_kernel_unmapped_at_el0()) {
		EXPECT_FALSE(test_bit(253, asid_map));
		EXPECT_FALSE(test_bit(255, asid_map));
	}
}

static const struct {
	u64 mmfr0;
	u32 bits;
	const char *warning;
} asid_sizes[] = {
	{ 0x0000000000000000, 8, "" },
	{ 0x0000000000000020, 16, "" },
	{ 0xfffffffffffff02f, 16, "" },
	{ 0x0000000000000010, 8, "CPU0: Unknown ASID size (1); assuming 8-bit\n" },
	{ 0x00000000000000f0, 8, "CPU0: Unknown ASID size (15); assuming 8-bit\n" },
};

KTEST_TABLE(asid, asid_size_field, asid_sizes, c)
{
	ktest_capture_start();
	u32 bits = asid_bits_from_mmfr0(c.mmfr0);
	EXPECT_STREQ(ktest_capture_stop(), c.warning);
	EXPECT_EQ(bits, c.bits);
}

static const struct {
	u32 bits;
	bool kpti;
	const char *line;
} asid_limits[] = {
	{ 8, true, "ASID allocator initialised with 128 entries\n" },
	{ 8, false, "ASID allocator initialised with 256 entries\n" },
	{ 16, true, "ASID allocator initialised with 32768 entries\n" },
	{ 16, false, "ASID allocator initialised with 65536 entries\n" },
};

KTEST_TABLE(asid, update_limit_counts_usable_asids, asid_limits, c)
{
	asid_sandbox s(c.bits, true);
	// The capability set became final with or without isolation.
	ktest_borrowed_cap kpti(ARM64_FEAT_KPTI, c.kpti);
	ktest_capture_start();
	asids_update_limit();
	EXPECT_STREQ(ktest_capture_stop(), c.line);
	// Isolation keeps the odd ASIDs; without it they are free again.
	EXPECT_EQ(test_bit(1, asid_map), c.kpti);
	EXPECT_EQ(bitmap_weight(asid_map, 1U << c.bits), c.kpti ? (1U << c.bits) / 2 : 0U);
}

/* ------------------------------------------------------------ allocation */

static const struct {
	u32 bits;
	bool kpti;
	u64 first, second;
} first_asids[] = {
	{ 16, false, 1, 2 },
	{ 16, true, 2, 4 },
	{ 8, false, 1, 2 },
	{ 8, true, 2, 4 },
};

KTEST_TABLE(asid, first_asids_after_boot, first_asids, c)
{
	asid_sandbox s(c.bits, c.kpti);
	struct mm_struct_storage a_storage = {}, b_storage = {};
	struct mm_struct &a = a_storage.mm, &b = b_storage.mm;
	empty_mm(&a);
	empty_mm(&b);

	check_and_switch_context(&a, 0);
	check_and_switch_context(&b, 0);
	EXPECT_EQ(ctx_id(&a), s.generation() | c.first);
	EXPECT_EQ(ctx_id(&b), s.generation() | c.second);
	EXPECT_EQ(static_cast<u64>(atomic64_read(&s.active[0])), ctx_id(&b));
	// A second switch to a current id allocates nothing.
	check_and_switch_context(&a, 1);
	EXPECT_EQ(ctx_id(&a), s.generation() | c.first);
	EXPECT_EQ(bitmap_weight(asid_map, 1U << c.bits),
		  (c.kpti ? (1U << c.bits) / 2 : 0U) + 2);
}

/*
 * A rollover keeps the ASID of every address space some CPU runs, gives
 * a taken number to nobody twice, and owes each CPU one local flush.
 */
KTEST(asid, rollover_keeps_running_asids)
{
	// The roll-over walks the possible CPUs: the four named here must be.
	if (nr_cpu_ids < 4)
		return ktest_skip(t, "needs four CPU ids (--smp 4)");
	asid_sandbox s(8, false);
	struct mm_struct_storage idle_d_storage = {}, running_b_storage = {}, running_e_storage = {}, running_f_storage = {}, fresh_c_storage = {};
	struct mm_struct &idle_d = idle_d_storage.mm, &running_b = running_b_storage.mm, &running_e = running_e_storage.mm, &running_f = running_f_storage.mm, &fresh_c = fresh_c_storage.mm;
	empty_mm(&idle_d);
	empty_mm(&running_b);
	empty_mm(&running_e);
	empty_mm(&running_f);
	empty_mm(&fresh_c);

	check_and_switch_context(&idle_d, 3);	 // 1, until CPU 3 moves on
	check_and_switch_context(&running_b, 1); // 2 on CPU 1
	check_and_switch_context(&running_e, 0); // 3 on CPU 0
	check_and_switch_context(&running_f, 3); // 4 on CPU 3
	u64 first_gen = s.generation();
	ASSERT_EQ(ctx_id(&running_b), first_gen | 2);
	ASSERT_EQ(ctx_id(&running_f), first_gen | 4);

	// Every ASID of the generation is taken.
	bitmap_fill(asid_map, 256);

	check_and_switch_context(&fresh_c, 2);
	u64 gen = s.generation();
	EXPECT_EQ(gen, first_gen + 256);
	// 2, 3 and 4 stay reserved for CPUs 1, 0 and 3: the first free one is 1.
	EXPECT_EQ(ctx_id(&fresh_c), gen | 1);
	EXPECT_EQ(s.reserved[1], first_gen | 2);
	EXPECT_EQ(s.reserved[0], first_gen | 3);

	// CPU 1 comes back to its address space: same number, new generation.
	check_and_switch_context(&running_b, 1);
	EXPECT_EQ(ctx_id(&running_b), gen | 2);
	EXPECT_EQ(s.reserved[1], gen | 2);

	// The address space that ran nowhere lost its number to fresh_c.
	check_and_switch_context(&idle_d, 3);
	EXPECT_EQ(ctx_id(&idle_d), gen | 5);

	// Each CPU that switched since paid its local flush; CPU 0 still owes it.
	EXPECT_TRUE(cpumask_test_cpu(0, &tlb_flush_pending));
	EXPECT_FALSE(cpumask_test_cpu(1, &tlb_flush_pending));
	EXPECT_FALSE(cpumask_test_cpu(2, &tlb_flush_pending));
	EXPECT_FALSE(cpumask_test_cpu(3, &tlb_flush_pending));
}

/*
 * After a rollover an address space that ran nowhere keeps its number if
 * nobody took it in the new generation, else gets a fresh one; with
 * isolation only even numbers are handed out.
 */
KTEST(asid, rollover_revalidates_or_moves_old_numbers)
{
	asid_sandbox s(8, true);
	struct mm_struct_storage moved_storage = {}, keeper_storage = {}, filler_storage = {};
	struct mm_struct &moved = moved_storage.mm, &keeper = keeper_storage.mm, &filler = filler_storage.mm;
	empty_mm(&moved);
	empty_mm(&keeper);
	empty_mm(&filler);

	check_and_switch_context(&moved, 1);  // 2
	check_and_switch_context(&keeper, 2); // 4
	// Both CPUs went through an earlier rollover and have not switched since.
	atomic64_set(&s.active[1], 0);
	atomic64_set(&s.active[2], 0);
	bitmap_fill(asid_map, 256);

	check_and_switch_context(&filler, 0); // rollover, takes 2
	EXPECT_EQ(ctx_id(&filler), s.generation() | 2);
	check_and_switch_context(&keeper, 2);
	EXPECT_EQ(ctx_id(&keeper), s.generation() | 4);
	check_and_switch_context(&moved, 1);
	EXPECT_EQ(ctx_id(&moved), s.generation() | 6);
}

KTEST(asid, switch_to_init_mm_allocates_nothing)
{
	asid_sandbox s(16, false);
	struct mm_struct_storage a_storage = {};
	struct mm_struct &a = a_storage.mm;
	empty_mm(&a);

	switch_user_mm(&init_mm, &a, current);
	u64 ttbr1 = read_sysreg(ttbr1_el1);
	switch_user_mm(&a, &init_mm, current);

	EXPECT_EQ(ctx_id(&init_mm), 0ULL);
	EXPECT_EQ(bitmap_weight(asid_map, 1U << 16), 1U); // a's ASID only
	EXPECT_EQ(read_sysreg(ttbr0_el1), reserved_ttbr0());
	EXPECT_EQ(read_sysreg(ttbr1_el1), ttbr1);
	EXPECT_EQ(atomic_read(&a.context.nr_active_mm), 0);
}

/* ----------------------------------------------------------- switch hooks */

static const struct {
	const char *what;
	bool not_lazy, same;
	int next_delta, prev_delta;
	bool switched;
} user_switches[] = {
	{ "first user address space on this CPU", false, false, 1, 0, true },
	{ "from one address space to another", true, false, 1, -1, true },
	{ "to the one already installed", true, true, 0, 0, false },
};

KTEST_TABLE(asid, switch_user_mm_counts, user_switches, c)
{
	asid_sandbox s(16, false);
	struct mm_struct_storage prev_storage = {}, other_storage = {};
	struct mm_struct &prev = prev_storage.mm, &other = other_storage.mm;
	empty_mm(&prev);
	empty_mm(&other);
	struct mm_struct *next = c.same ? &prev : &other;
	atomic_set(&prev.context.nr_active_mm, 1);
	atomic_set(&other.context.nr_active_mm, 1);
	s.not_lazy[0] = c.not_lazy;

	switch_user_mm(&prev, next, current);

	if (!c.same) {
		EXPECT_EQ(atomic_read(&other.context.nr_active_mm), 1 + c.next_delta);
		EXPECT_EQ(atomic_read(&prev.context.nr_active_mm), 1 + c.prev_delta);
	} else {
		EXPECT_EQ(atomic_read(&prev.context.nr_active_mm), 1);
	}
	EXPECT_TRUE(s.not_lazy[0]);
	EXPECT_EQ(ctx_id(next) != 0, c.switched);
}

static const struct {
	const char *what;
	bool not_lazy, idle;
	int delta;
	bool not_lazy_after;
} lazy_entries[] = {
	{ "idle takes over a user address space", true, true, -1, false },
	{ "a kernel thread keeps it installed", true, false, 0, true },
	{ "already lazy", false, true, 0, false },
};

KTEST_TABLE(asid, enter_lazy_mm_counts, lazy_entries, c)
{
	asid_sandbox s(16, false);
	static struct task_struct task;
	struct mm_struct_storage mm_storage = {};
	struct mm_struct &mm = mm_storage.mm;
	empty_mm(&mm);
	atomic_set(&mm.context.nr_active_mm, 1);
	task.flags = c.idle ? PF_IDLE : 0;
	s.not_lazy[0] = c.not_lazy;

	enter_lazy_mm(&mm, &task);

	EXPECT_EQ(atomic_read(&mm.context.nr_active_mm), 1 + c.delta);
	EXPECT_EQ(s.not_lazy[0], c.not_lazy_after);
	if (c.delta)
		EXPECT_EQ(read_sysreg(ttbr0_el1), reserved_ttbr0());
}

/* -------------------------------------------------------- flush decision */

enum stale_mask { EMPTY, ALL_BUT_CPU0, ALL };

static void make_mask(struct mm_struct *mm, enum stale_mask m)
{
	unsigned long *bits = mm_cpumask_bits(mm);
	bitmap_zero(bits, nr_cpu_ids);
	if (m != EMPTY)
		bitmap_fill(bits, nr_cpu_ids);
	if (m == ALL_BUT_CPU0)
		__clear_bit(0, bits);
}

static bool mask_is(struct mm_struct *mm, enum stale_mask m)
{
	struct mm_struct_storage want_storage = {};
	struct mm_struct &want = want_storage.mm;
	make_mask(&want, m);
	return bitmap_equal(mm_cpumask_bits(mm), mm_cpumask_bits(&want), nr_cpu_ids);
}

static const struct {
	const char *what;
	int nr_active;
	bool local;
	enum stale_mask before, after;
	enum tlb_flush_types result;
} flush_checks[] = {
	{ "two CPUs run it", 2, true, EMPTY, EMPTY, TLB_FLUSH_BROADCAST },
	{ "only here: the others become stale", 1, true, EMPTY, ALL_BUT_CPU0, TLB_FLUSH_LOCAL },
	{ "only here, others already stale", 1, true, ALL_BUT_CPU0, ALL_BUT_CPU0, TLB_FLUSH_LOCAL },
	{ "only here, this CPU was stale too", 1, true, ALL, ALL_BUT_CPU0, TLB_FLUSH_LOCAL },
	{ "one other CPU runs it", 1, false, EMPTY, ALL, TLB_FLUSH_BROADCAST },
	{ "nobody runs it", 0, false, EMPTY, ALL, TLB_FLUSH_NO },
	{ "nobody runs it, all stale", 0, false, ALL, ALL, TLB_FLUSH_NO },
};

KTEST_TABLE(asid, tlb_flush_check_scope, flush_checks, c)
{
	asid_sandbox s(16, false);
	static struct mm_struct_storage mm_storage = {};
	static struct mm_struct &mm = mm_storage.mm;
	empty_mm(&mm);
	atomic_set(&mm.context.nr_active_mm, c.nr_active);
	make_mask(&mm, c.before);
	current->active_mm = &mm;
	s.not_lazy[0] = c.local;

	EXPECT_EQ(tlb_flush_check(&mm, 0), c.result);
	EXPECT_TRUE(mask_is(&mm, c.after));
}

KTEST(asid, lazy_cpu_is_not_local)
{
	asid_sandbox s(16, false);
	static struct mm_struct_storage mm_storage = {};
	static struct mm_struct &mm = mm_storage.mm;
	empty_mm(&mm);
	atomic_set(&mm.context.nr_active_mm, 1);
	current->active_mm = &mm;
	s.not_lazy[0] = false; // a kernel thread borrows mm here
	EXPECT_EQ(tlb_flush_check(&mm, 0), TLB_FLUSH_BROADCAST);
}

/* ------------------------------------------------------------ real switch */


static const struct {
	bool kpti, cnp;
	u64 asid;
} real_switches[] = {
	{ false, false, 1 },
	{ true, false, 2 },
	{ false, true, 1 },
};

KTEST_TABLE(asid, real_switch_installs_tables_and_asid, real_switches, c)
{
	if (c.cnp && !cpuid_field(read_sysreg(id_aa64mmfr2_el1), 0)) {
		ktest_skip(t, "no common-not-private translations");
		return;
	}
	asid_sandbox s(16, c.kpti);
	struct mm_struct_storage mm_storage = {};
	struct mm_struct &mm = mm_storage.mm;
	empty_mm(&mm);
	mm.pgd = test_pgd;
	build_test_tables();
	u64 ttbr1_base = read_sysreg(ttbr1_el1) & ~(0xffffUL << 48);

	{
		ktest_borrowed_cap cnp(ARM64_FEAT_CNP, c.cnp);
		switch_user_mm(&init_mm, &mm, current);
	}
	// With shared translations the user table is marked common (bit 0).
	EXPECT_EQ(read_sysreg(ttbr0_el1), phys_to_ttbr(__pa_symbol(test_pgd)) | (c.cnp ? 1 : 0));
	EXPECT_EQ(read_sysreg(ttbr1_el1), ttbr1_base | (c.asid << 48));
	EXPECT_EQ(read_test_va(), page_a[0]);

	// Another CPU skipped a flush after the entry changed: this CPU is
	// marked stale, and its next switch must drop the old translation.
	point_test_va_at(page_b);
	set_bit(0, mm_cpumask_bits(&mm));
	check_and_switch_context(&mm, 0);
	EXPECT_FALSE(test_bit(0, mm_cpumask_bits(&mm)));
	EXPECT_EQ(read_test_va(), page_b[0]);

	switch_user_mm(&mm, &init_mm, current);
	EXPECT_EQ(read_sysreg(ttbr0_el1), reserved_ttbr0());
	EXPECT_EQ(atomic_read(&mm.context.nr_active_mm), 0);
}

/* ASID 0 tags tables no other CPU may share entries for: never common. */
KTEST(asid, asid_zero_table_is_never_common)
{
	if (!cpuid_field(read_sysreg(id_aa64mmfr2_el1), 0)) {
		ktest_skip(t, "no common-not-private translations");
		return;
	}
	asid_sandbox s(16, false);
	struct mm_struct_storage mm_storage = {};
	struct mm_struct &mm = mm_storage.mm;
	empty_mm(&mm);

	{
		ktest_borrowed_cap cnp(ARM64_FEAT_CNP, true);
		cpu_do_switch_mm(__pa_symbol(empty_zero_page), &mm);
	}
	EXPECT_EQ(read_sysreg(ttbr0_el1), reserved_ttbr0());
	EXPECT_EQ(read_sysreg(ttbr1_el1) >> 48, 0ULL);
}

/* ------------------------------------------------------ suspend registers */

/*
 * A suspend and resume on the spot: registers changed in between come
 * back as saved, except T0SZ, which the resume keeps as it finds it.
 */
KTEST(proc, suspend_resume_keeps_live_t0sz)
{
	struct cpu_suspend_ctx ctx = {};
	// The resume masks every exception: put back exactly what was masked.
	unsigned long daif = local_daif_save_flags();
	local_daif_mask();
	u64 tpidr = read_sysreg(tpidr_el0), contextidr = read_sysreg(contextidr_el1);
	u64 tcr = read_sysreg(tcr_el1);

	write_sysreg(0x1122334455667788ULL, tpidr_el0);
	write_sysreg(0x5a5a, contextidr_el1);
	cpu_do_suspend(&ctx);

	write_sysreg(0, tpidr_el0);
	write_sysreg(0, contextidr_el1);
	// TTBR0 is the empty table: no user walk depends on the size meanwhile.
	u64 live_tcr = (tcr & ~static_cast<u64>(TCR_T0SZ_MASK)) | 17;
	write_sysreg(live_tcr, tcr_el1);
	isb();
	cpu_do_resume(&ctx);

	u64 tpidr_back = read_sysreg(tpidr_el0), contextidr_back = read_sysreg(contextidr_el1);
	u64 tcr_back = read_sysreg(tcr_el1);
	write_sysreg(tcr, tcr_el1);
	isb();
	tlb_flush_local_everything();
	write_sysreg(tpidr, tpidr_el0);
	write_sysreg(contextidr, contextidr_el1);
	local_daif_restore(daif);

	EXPECT_EQ(ctx.ctx_regs[CTX_TPIDR_EL0], 0x1122334455667788ULL);
	EXPECT_EQ(ctx.ctx_regs[CTX_CONTEXTIDR_EL1], 0x5a5aULL);
	EXPECT_EQ(ctx.ctx_regs[CTX_TCR_EL1], tcr);
	EXPECT_EQ(tpidr_back, 0x1122334455667788ULL);
	EXPECT_EQ(contextidr_back, 0x5a5aULL);
	EXPECT_EQ(tcr_back, live_tcr);
}
