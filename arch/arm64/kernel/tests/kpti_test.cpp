/*
 * Page-table isolation: the decision for each kind of CPU, KASLR state,
 * option and erratum, the option itself, the Meltdown report, and the
 * non-global remapping walk on a table tree of the test's own, both with
 * the MMU on and as the real routine runs it (MMU off, from the identity
 * map).
 */
#include "mitigation_fixture.h"

#include <asm/cpufeature.h>
#include <asm/irqflags.h>
#include <asm/kpti.h>
#include <asm/mmu_context.h>
#include <asm/patching.h>
#include <asm/pgtable-hwdef.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <tovek/mm.h>
#include <tovek/mm_types.h>
#include <tovek/cpu.h>
#include <tovek/gfp.h>
#include <tovek/init.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>

namespace {

constexpr u32 ARM = 0x41, CAVIUM = 0x43, NVIDIA = 0x4e, QCOM = 0x51;
constexpr u32 A57 = midr_of(ARM, 0xd07, 1, 1), A76 = midr_of(ARM, 0xd0b, 4, 0);

struct decision_case {
	const char *what;
	u32 midr;
	u64 csv3, e0pd;
	bool kaslr;
	int forced;
	bool mitigations_off;
	bool isolate;
	bool safe;
	const char *message;	// after "kernel page table isolation forced "
};

constexpr decision_case decision_cases[] = {
	{ "safe model", A57, 0, 0, false, 0, false, false, true, nullptr },
	{ "unsafe model", A76, 0, 0, false, 0, false, true, false, nullptr },
	{ "unsafe model with CSV3", A76, 1, 0, false, 0, false, false, true, nullptr },
	{ "kpti=0", A76, 0, 0, false, -1, false, false, false, "OFF by kpti command line option" },
	{ "kpti=1", A57, 0, 0, false, 1, false, true, true, "ON by kpti command line option" },
	{ "KASLR", A57, 0, 0, true, 0, false, true, true, "ON by KASLR" },
	{ "KASLR with E0PD", A57, 0, 1, true, 0, false, false, true, nullptr },
	{ "Cavium 27456 with KASLR", midr_of(CAVIUM, 0x0a1), 0, 0, true, 0, false, false, false,
	  "OFF by ARM64_WORKAROUND_CAVIUM_27456" },
	{ "Cavium 27456 with kpti=1", midr_of(CAVIUM, 0x0a2), 0, 0, false, 1, false, false, false,
	  "OFF by ARM64_WORKAROUND_CAVIUM_27456" },
	{ "mitigations=off", A76, 0, 0, false, 0, true, false, false, "OFF by mitigations=off" },
	{ "KASLR before mitigations=off", A76, 0, 0, true, 0, true, true, false, "ON by KASLR" },
	{ "Qualcomm 0x801", midr_of(QCOM, 0x801, 7, 1), 0, 0, false, 0, false, false, true, nullptr },
	{ "Carmel", midr_of(NVIDIA, 0x004), 0, 0, false, 0, false, false, true, nullptr },
};

const char *meltdown_report(void)
{
	static char buf[64];
	ssize_t n = cpu_show_meltdown(nullptr, nullptr, buf);
	return n == static_cast<ssize_t>(strlen(buf)) ? buf : "(length mismatch)";
}

} // namespace

KTEST_TABLE(kpti, decision, decision_cases, c)
{
	mitigation_state_saver state;
	const struct arm64_cpu_capabilities *entry = cpu_hwcaps_ptrs[ARM64_FEAT_KPTI];
	ASSERT_TRUE(entry);

	struct cpuinfo_arm64 cpu = cpu_model(c.midr);
	cpu.reg_id_aa64pfr0 = with_field(cpu.reg_id_aa64pfr0, ID_AA64PFR0_EL1_CSV3_SHIFT, c.csv3);
	cpu.reg_id_aa64mmfr2 = with_field(cpu.reg_id_aa64mmfr2, ID_AA64MMFR2_EL1_E0PD_SHIFT, c.e0pd);
	local_cpu_as as(&cpu);
	state.kaslr(c.kaslr);
	__kpti_forced = c.forced;
	if (c.mitigations_off)
		cpu_mitigations = CPU_MITIGATIONS_OFF;

	ktest_capture_start();
	EXPECT_EQ(kpti_decide(entry, CAP_SCOPE_LOCAL), c.isolate);
	EXPECT_EQ(kpti_decide(entry, CAP_SCOPE_LOCAL), c.isolate);
	ktest_capture_stop();

	EXPECT_EQ(__meltdown_safe, c.safe);
	if (c.message) {
		char line[96];
		scnprintf(line, sizeof(line), "CPU features: kernel page table isolation forced %s\n",
			  c.message);
		EXPECT_EQ(ktest_capture_count(line), 1);
	} else {
		EXPECT_EQ(ktest_capture_len(), 0u);
	}
	// The capability is never set here, so an unsafe CPU is reported open.
	EXPECT_STREQ(meltdown_report(), c.safe ? "Not affected\n" : "Vulnerable\n");
}

/* Without the entry trampoline the kernel cannot run unmapped: refused, said once. */
KTEST(kpti, isolation_without_trampoline_is_refused)
{
	mitigation_state_saver state;
	const struct arm64_cpu_capabilities *entry = cpu_hwcaps_ptrs[ARM64_FEAT_KPTI];
	ASSERT_TRUE(entry);
	struct cpuinfo_arm64 cpu = cpu_model(A76);
	local_cpu_as as(&cpu);
	state.kaslr(false);

	ktest_capture_start();
	EXPECT_FALSE(unmap_kernel_at_el0(entry, CAP_SCOPE_LOCAL));
	EXPECT_FALSE(unmap_kernel_at_el0(entry, CAP_SCOPE_LOCAL));
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("kernel page table isolation needed but not available\n"), 1);
	EXPECT_STREQ(meltdown_report(), "Vulnerable\n");
}

namespace {

struct kpti_option_case {
	const char *line;
	int forced;	// from 0
};

constexpr kpti_option_case kpti_option_cases[] = {
	{ "kpti=0", -1 }, { "kpti=off", -1 }, { "kpti=n", -1 },
	{ "kpti=1", 1 },  { "kpti=on", 1 },   { "kpti=Y", 1 },
	{ "kpti=maybe", 0 }, { "kpti", 0 },
};

} // namespace

KTEST_TABLE(kpti, option, kpti_option_cases, c)
{
	mitigation_state_saver state;
	char line[32];

	strscpy(line, c.line, sizeof(line));
	parse_early_options(line);
	EXPECT_EQ(__kpti_forced, c.forced);
}

/* ------------------------------------------------------- the remapping */

namespace {

constexpr u64 TABLE = 0x3, PAGE = 0x3, BLOCK = 0x1, AF = 0x400;

/* A three-level tree in pages of its own, and the values each entry must end with. */
struct fake_tables {
	u64 *pgd, *pmd, *pte, *visited_pte;
	u64 want_pgd[PTRS_PER_PGD], want_pmd[8], want_pte[8], want_last_pte;

	static u64 *table(void) { return reinterpret_cast<u64 *>(get_zeroed_page(GFP_KERNEL)); }
	static u64 phys(const u64 *p) { return virt_to_phys(p); }

	bool build(void)
	{
		pgd = table();
		pmd = table();
		pte = table();
		visited_pte = table();
		if (!pgd || !pmd || !pte || !visited_pte)
			return false;

		pgd[0] = phys(pmd) | TABLE;
		pgd[1] = 0;
		pgd[2] = 0x12340000;				// invalid: bit 0 clear
		pgd[3] = phys(pmd) | TABLE;			// the same table again
		pgd[4] = 0x40000000 | AF | BLOCK;
		pgd[5] = 0x80000000 | AF | PTE_NG | BLOCK;	// already non-global

		pmd[0] = phys(pte) | TABLE;
		pmd[1] = 0x60000000 | AF | BLOCK;
		pmd[2] = 0x5550;				// invalid
		pmd[3] = phys(visited_pte) | PTE_NG | TABLE;	// marked: walked before

		pte[0] = 0x70000000 | AF | PAGE;
		pte[1] = 0x70010000 | AF | PTE_NG | PAGE;
		pte[2] = 0x70020000 | AF;			// invalid
		pte[PTRS_PER_PTE - 1] = 0x70030000 | AF | PAGE;
		visited_pte[0] = 0x70040000 | AF | PAGE;

		memcpy(want_pgd, pgd, sizeof(want_pgd));
		memcpy(want_pmd, pmd, sizeof(want_pmd));
		memcpy(want_pte, pte, sizeof(want_pte));
		want_last_pte = pte[PTRS_PER_PTE - 1] | PTE_NG;
		want_pgd[0] |= PTE_NG;
		want_pgd[3] |= PTE_NG;
		want_pgd[4] |= PTE_NG;
		want_pmd[0] |= PTE_NG;
		want_pmd[1] |= PTE_NG;
		want_pte[0] |= PTE_NG;
		return true;
	}

	void check(struct ktest *t) const
	{
		for (int i = 0; i < PTRS_PER_PGD; i++)
			EXPECT_EQ(pgd[i], want_pgd[i]);
		for (int i = 0; i < 8; i++)
			EXPECT_EQ(pmd[i], want_pmd[i]);
		for (int i = 0; i < 8; i++)
			EXPECT_EQ(pte[i], want_pte[i]);
		EXPECT_EQ(pte[PTRS_PER_PTE - 1], want_last_pte);
		EXPECT_EQ(visited_pte[0], 0x70040000 | AF | PAGE);
	}

	~fake_tables()
	{
		u64 *const tables[] = { pgd, pmd, pte, visited_pte };
		for (u64 *p : tables)
			if (p)
				free_page(reinterpret_cast<unsigned long>(p));
	}
};

/* The rendezvous counter lives in read-only text: written like an instruction. */
void set_kpti_flag(u32 val)
{
	if (READ_ONCE(__idmap_kpti_flag) != val)
		aarch64_insn_write(&__idmap_kpti_flag, val);
}

} // namespace

KTEST(kpti, walk_marks_valid_entries_non_global)
{
	fake_tables f = {};
	ASSERT_TRUE(f.build());

	unsigned long offset = reinterpret_cast<unsigned long>(f.pgd) - fake_tables::phys(f.pgd);
	__kpti_mark_ng(f.pgd, offset);
	f.check(t);
}

/* The real routine: CPU 0 alone, MMU off, run at its physical address. */
KTEST(kpti, remap_runs_with_the_mmu_off)
{
	fake_tables f = {};
	ASSERT_TRUE(f.build());
	set_kpti_flag(1);

	auto remap = reinterpret_cast<void (*)(int, int, phys_addr_t)>(
		__pa_symbol(idmap_kpti_install_ng_mappings));
	unsigned long flags;
	local_irq_save(flags);
	cpu_install_idmap();
	remap(0, 1, fake_tables::phys(f.pgd));
	cpu_uninstall_idmap();
	local_irq_restore(flags);

	f.check(t);
	// CPU 0 released the (absent) others.
	EXPECT_EQ(READ_ONCE(__idmap_kpti_flag), 0u);
	set_kpti_flag(1);
}

/* Mappings already non-global (KASLR booted that way): nothing is walked again. */
KTEST(kpti, enable_skips_the_walk_when_mappings_are_non_global)
{
	mitigation_state_saver state;
	const struct arm64_cpu_capabilities *entry = cpu_hwcaps_ptrs[ARM64_FEAT_KPTI];
	ASSERT_TRUE(entry);
	set_kpti_flag(1);

	set_bit(ARM64_FEAT_KPTI, cpu_hwcaps);
	arm64_use_ng_mappings = true;
	ktest_capture_start();
	entry->cpu_enable(entry);
	ktest_capture_stop();

	EXPECT_EQ(READ_ONCE(__idmap_kpti_flag), 1u);
	EXPECT_EQ(ktest_capture_count("WARNING"), 0);
}

namespace {

/* The entry that translates addr in the kernel's tables, at whatever level. */
u64 kernel_leaf(unsigned long addr)
{
	pgd_t *pgdp = &init_mm.pgd[pgd_index(addr)];
	if (!pgd_table(*pgdp))
		return *pgdp;
	pmd_t *pmdp = pmd_offset(pgdp, addr);
	if (!pmd_table(*pmdp))
		return *pmdp;
	return *pte_offset_kernel(pmdp, addr);
}

} // namespace

/*
 * A relocated kernel that will need isolation is mapped non-global from
 * the first page tables on, so the remapping walk never has to run; any
 * other kernel keeps global mappings.
 */
KTEST(kpti, relocated_kernel_is_mapped_non_global_from_boot)
{
	bool ng = kaslr_requires_kpti() || cpus_have_cap(ARM64_FEAT_KPTI);
	unsigned long long want;

	if (ktest_param_ull("ktest.expect.kernel_ng", &want))
		EXPECT_EQ(ng, want != 0);
	EXPECT_EQ(arm64_use_ng_mappings, ng);
	const unsigned long addrs[] = { reinterpret_cast<unsigned long>(_stext),
					__phys_to_lm(__pa_symbol(_sdata)) };
	for (unsigned long addr : addrs) {
		u64 entry = kernel_leaf(addr);
		EXPECT_TRUE(pte_valid(entry));
		EXPECT_EQ(!!(entry & PTE_NG), ng);
	}
}
