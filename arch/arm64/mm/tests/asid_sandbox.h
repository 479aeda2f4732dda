/*
 * A private ASID allocator state for tests, and a tiny user page table
 * with one kernel-only page whose target a test can change.
 */
#pragma once

#include "../context_internal.h"
#include <asm/cpufeature.h>
#include <asm/irqflags.h>
#include <asm/ktest_cpucaps.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/sysreg.h>
#include <asm/tlbflush.h>
#include <tovek/bitmap.h>
#include <tovek/cpumask.h>
#include <tovek/mm_types.h>
#include <tovek/sched.h>
#include <tovek/string.h>

/* Shared by the test files: one map and one user page table for all. */
inline unsigned long sandbox_map[BITS_TO_LONGS(1UL << 16)];
alignas(PAGE_SIZE) inline u64 test_pgd[PTRS_PER_PGD];
alignas(PAGE_SIZE) inline u64 test_pmd[PTRS_PER_PMD];
alignas(PAGE_SIZE) inline u64 test_pte[PTRS_PER_PTE];
alignas(PAGE_SIZE) inline u64 page_a[PAGE_SIZE / sizeof(u64)];
alignas(PAGE_SIZE) inline u64 page_b[PAGE_SIZE / sizeof(u64)];

/* Each test file gets its own copy: WARN sites may not sit in shared code. */
namespace {

constexpr unsigned int SANDBOX_CPUS = 4;

inline u64 reserved_ttbr0(void)
{
	return phys_to_ttbr(__pa_symbol(empty_zero_page));
}

/*
 * The allocator as boot leaves it, with its own map and four CPUs of
 * per-CPU state, for one scope; everything it replaced comes back after,
 * including the TTBRs, and the TLB entries made meanwhile are dropped.
 */
struct asid_sandbox {
	u32 saved_bits;
	unsigned long *saved_map;
	s64 saved_generation;
	u32 saved_cursor;
	struct cpumask saved_pending;
	u64 saved_ttbr0, saved_ttbr1;
	struct mm_struct *saved_active_mm;
	int saved_init_active;
	unsigned long saved_daif;

	atomic64_t active[SANDBOX_CPUS];
	u64 reserved[SANDBOX_CPUS];
	bool not_lazy[SANDBOX_CPUS];
	struct cpumask possible;
	struct asid_percpu_view view;

	ktest_borrowed_cap kpti_cap;

	asid_sandbox(u32 bits, bool kpti) : kpti_cap(ARM64_FEAT_KPTI, kpti)
	{
		saved_daif = arch_local_irq_save();
		saved_bits = asid_bits;
		saved_map = asid_map;
		saved_generation = atomic64_read(&asid_generation);
		saved_cursor = asid_alloc_cursor;
		cpumask_copy(&saved_pending, &tlb_flush_pending);
		saved_ttbr0 = read_sysreg(ttbr0_el1);
		saved_ttbr1 = read_sysreg(ttbr1_el1);
		saved_active_mm = current->active_mm;
		saved_init_active = atomic_read(&init_mm.context.nr_active_mm);

		asid_bits = bits;
		asid_map = sandbox_map;
		memset(sandbox_map, kpti ? 0xaa : 0, BITS_TO_LONGS(1UL << bits) * sizeof(long));
		atomic64_set(&asid_generation, static_cast<s64>(1UL << bits));
		asid_alloc_cursor = 1;
		cpumask_clear(&tlb_flush_pending);

		memset(active, 0, sizeof(active));
		memset(reserved, 0, sizeof(reserved));
		memset(not_lazy, 0, sizeof(not_lazy));
		cpumask_clear(&possible);
		for (unsigned int cpu = 0; cpu < SANDBOX_CPUS; cpu++)
			cpumask_set_cpu(cpu, &possible);
		view = { active, reserved, not_lazy, &possible };
		asid_percpu_override = &view;
		tlb_flush_local_everything();
	}

	~asid_sandbox()
	{
		asid_percpu_override = nullptr;
		write_sysreg(saved_ttbr0, ttbr0_el1);
		isb();
		write_sysreg(saved_ttbr1, ttbr1_el1);
		isb();
		// The sandbox's ASIDs will be handed out again for real.
		tlb_flush_local_everything();
		current->active_mm = saved_active_mm;
		atomic_set(&init_mm.context.nr_active_mm, saved_init_active);
		cpumask_copy(&tlb_flush_pending, &saved_pending);
		asid_alloc_cursor = saved_cursor;
		atomic64_set(&asid_generation, saved_generation);
		asid_map = saved_map;
		asid_bits = saved_bits;
		arch_local_irq_restore(saved_daif);
	}
	asid_sandbox(const asid_sandbox &) = delete;
	asid_sandbox &operator=(const asid_sandbox &) = delete;

	u64 generation() const
	{
		return static_cast<u64>(atomic64_read(&asid_generation));
	}
};

/* An address space with no user translations: its table is the empty page. */
inline void empty_mm(struct mm_struct *mm)
{
	memset(mm, 0, sizeof(*mm));
	mm->pgd = reinterpret_cast<pgdval_t *>(empty_zero_page);
}

inline u64 ctx_id(const struct mm_struct *mm)
{
	return static_cast<u64>(atomic64_read(&mm->context.id));
}

constexpr unsigned long TEST_VA = 0x20000000UL; // level-2 entry 1, away from the EL0 harness
constexpr u64 KERNEL_ONLY_PAGE = PTE_TYPE_PAGE | PTE_ATTRINDX(MT_NORMAL) | PTE_SHARED | PTE_AF |
				 PTE_NG | PTE_PXN | PTE_UXN;

/* Changes the test page's target without any invalidation. */
inline void point_test_va_at(const u64 *page)
{
	test_pte[pte_index(TEST_VA)] =
		phys_to_pte(__pa_symbol(page)) | KERNEL_ONLY_PAGE;
	dsb(ishst);
}

inline void build_test_tables(void)
{
	memset(test_pgd, 0, sizeof(test_pgd));
	memset(test_pmd, 0, sizeof(test_pmd));
	memset(test_pte, 0, sizeof(test_pte));
	test_pgd[0] = phys_to_pte(__pa_symbol(test_pmd)) | PMD_TYPE_TABLE;
	test_pmd[pmd_index(TEST_VA)] = phys_to_pte(__pa_symbol(test_pte)) | PMD_TYPE_TABLE;
	page_a[0] = 0xaaaa0000aaaa0000ULL;
	page_b[0] = 0xbbbb0000bbbb0000ULL;
	point_test_va_at(page_a);
}

inline u64 read_test_va(void)
{
	return READ_ONCE(*reinterpret_cast<volatile u64 *>(TEST_VA));
}

} // namespace
