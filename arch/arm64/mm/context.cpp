/*
 * ASIDs in generations, the switch of a CPU's translation table bases,
 * and the decision how far an invalidation of a user address space must
 * reach (nowhere, this CPU, every CPU).
 */
#include "context_internal.h"
#include <asm/boot.h>
#include <asm/cpufeature.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>
#include <asm/tlbflush.h>
#include <tovek/bitmap.h>
#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/find.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/slab.h>
#include <tovek/mm_types.h>
#include <tovek/percpu.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/spinlock.h>

extern "C" {
u32 asid_bits;
unsigned long *asid_map;
atomic64_t asid_generation;
DEFINE_RAW_SPINLOCK(cpu_asid_lock);
/* CPUs that owe a whole local TLB flush since the last rollover. */
struct cpumask tlb_flush_pending;
}

DEFINE_PER_CPU(atomic64_t, active_asids);
DEFINE_PER_CPU(u64, reserved_asids);
DEFINE_PER_CPU(bool, cpu_not_lazy_tlb);

u32 asid_alloc_cursor = 1;
struct asid_percpu_view *asid_percpu_override;

static constexpr u64 TTBR_ASID_MASK = 0xffffUL << TLBI_ASID_SHIFT;
/* Under page-table isolation the odd ASIDs belong to their even partners. */
static constexpr unsigned long KPTI_ODD_ASIDS = 0xaaaaaaaaaaaaaaaaUL;

static inline u64 asid_first_version(void)
{
	return 1UL << asid_bits;
}

static inline unsigned long num_user_asids(void)
{
	return 1UL << asid_bits;
}

static inline u64 ctxid_to_asid(u64 id)
{
	return id & (num_user_asids() - 1);
}

static inline bool asid_gen_match(u64 id)
{
	return !((id ^ static_cast<u64>(atomic64_read(&asid_generation))) >> asid_bits);
}

/* ------------------------------------------------------ per-CPU state */

static atomic64_t *active_asid_of(unsigned int cpu)
{
	if (unlikely(asid_percpu_override))
		return &asid_percpu_override->active[cpu];
	return &per_cpu(active_asids, cpu);
}

static u64 *reserved_asid_of(unsigned int cpu)
{
	if (unlikely(asid_percpu_override))
		return &asid_percpu_override->reserved[cpu];
	return &per_cpu(reserved_asids, cpu);
}

static bool *not_lazy_of(unsigned int cpu)
{
	if (unlikely(asid_percpu_override))
		return &asid_percpu_override->not_lazy[cpu];
	return &per_cpu(cpu_not_lazy_tlb, cpu);
}

static const struct cpumask *asid_possible_cpus(void)
{
	if (unlikely(asid_percpu_override))
		return asid_percpu_override->possible;
	return cpu_possible_mask;
}

/* ------------------------------------------------------- boot set-up */

static void set_kpti_asid_bits(unsigned long *map)
{
	unsigned long *end = map + BITS_TO_LONGS(num_user_asids());
	for (unsigned long *w = map; w < end; w++)
		*w = KPTI_ODD_ASIDS;
}

static void set_reserved_asid_bits(void)
{
	if (arm64_kernel_unmapped_at_el0())
		set_kpti_asid_bits(asid_map);
	else
		bitmap_zero(asid_map, static_cast<unsigned int>(num_user_asids()));
}

u32 asid_bits_from_mmfr0(u64 mmfr0)
{
	unsigned int fld = cpuid_field(mmfr0, 4);

	switch (fld) {
	case 0:
		return 8;
	case 2:
		return 16;
	default:
		pr_warn("CPU%d: Unknown ASID size (%d); assuming 8-bit\n",
			static_cast<int>(smp_processor_id()), static_cast<int>(fld));
		return 8;
	}
}

extern "C" u32 get_cpu_asid_bits(void)
{
	return asid_bits_from_mmfr0(read_sysreg(id_aa64mmfr0_el1));
}

/*
 * A CPU with fewer ASID bits than the boot CPU would alias ASIDs that
 * the allocator keeps apart: it tells the boot CPU to panic and parks.
 */
extern "C" void verify_cpu_asid_bits(void)
{
	u32 asid = get_cpu_asid_bits();

	if (asid >= asid_bits)
		return;
	pr_crit("CPU%d: smaller ASID size(%u) than boot CPU (%u)\n",
		static_cast<int>(smp_processor_id()), asid, asid_bits);
	WRITE_ONCE(secondary_data.status, CPU_PANIC_KERNEL);
	dsb(sy);
	for (;;) {
		wfe();
		wfi();
	}
}

/*
 * Before secondary CPUs run. The capabilities are not final yet, so the
 * odd ASIDs are held back as if page-table isolation were on.
 */
extern "C" int __init asids_init(void)
{
	asid_bits = get_cpu_asid_bits();
	atomic64_set(&asid_generation, static_cast<s64>(asid_first_version()));
	asid_map = static_cast<unsigned long *>(
		kcalloc(BITS_TO_LONGS(num_user_asids()), sizeof(unsigned long), GFP_KERNEL));
	if (!asid_map)
		panic("Failed to allocate bitmap for %lu ASIDs\n", num_user_asids());
	set_kpti_asid_bits(asid_map);
	return 0;
}
early_initcall(asids_init);

/*
 * Once the capabilities are final. Without page-table isolation the odd
 * ASIDs held back at boot are released: nothing can have taken one while
 * they were held, and keeping them would halve the ASIDs until the first
 * rollover.
 */
extern "C" int __init asids_update_limit(void)
{
	unsigned long num_available_asids = num_user_asids();

	if (arm64_kernel_unmapped_at_el0()) {
		num_available_asids /= 2;
	} else if (asid_map) {
		unsigned long *end = asid_map + BITS_TO_LONGS(num_user_asids());
		for (unsigned long *w = asid_map; w < end; w++)
			*w &= ~KPTI_ODD_ASIDS;
	}
	// A rollover must find a free ASID after reserving one for every CPU;
	// ASID 0 belongs to init_mm.
	WARN_ON(num_available_asids - 1 <= cpumask_weight(cpu_possible_mask));
	pr_info("ASID allocator initialised with %lu entries\n", num_available_asids);
	return 0;
}
arch_initcall(asids_update_limit);

/* --------------------------------------------------------- allocation */

/*
 * Rollover. Each CPU keeps the ASID it runs (or the one it kept at an
 * earlier rollover it has not switched since) reserved for the new
 * generation, and owes a whole local flush at its next slow path.
 */
static void flush_context(void) __must_hold(cpu_asid_lock)
{
	unsigned int cpu;

	set_reserved_asid_bits();
	for_each_cpu(cpu, asid_possible_cpus()) {
		u64 asid = static_cast<u64>(atomic64_xchg_relaxed(active_asid_of(cpu), 0));
		if (asid == 0)
			asid = *reserved_asid_of(cpu);
		__set_bit(ctxid_to_asid(asid), asid_map);
		*reserved_asid_of(cpu) = asid;
	}
	cpumask_setall(&tlb_flush_pending);
}

/* An address space that ran during the rollover carries its ASID over. */
static bool check_update_reserved_asid(u64 asid, u64 newasid) __must_hold(cpu_asid_lock)
{
	unsigned int cpu;
	bool hit = false;

	for_each_cpu(cpu, asid_possible_cpus()) {
		u64 *reserved = reserved_asid_of(cpu);
		if (*reserved == asid) {
			hit = true;
			*reserved = newasid;
		}
	}
	return hit;
}

/* A context id of the current generation for mm. */
static u64 new_context(struct mm_struct *mm) __must_hold(cpu_asid_lock)
{
	u64 asid = static_cast<u64>(atomic64_read(&mm->context.id));
	u64 generation = static_cast<u64>(atomic64_read(&asid_generation));
	unsigned long nbits = num_user_asids();

	if (asid != 0) {
		u64 newasid = generation | ctxid_to_asid(asid);

		if (check_update_reserved_asid(asid, newasid))
			return newasid;
		// Keep the same number if nobody took it in this generation.
		if (!test_bit(ctxid_to_asid(asid), asid_map)) {
			__set_bit(ctxid_to_asid(asid), asid_map);
			return newasid;
		}
	}

	asid = find_next_zero_bit(asid_map, nbits, asid_alloc_cursor);
	if (asid == nbits) {
		generation = static_cast<u64>(atomic64_add_return_relaxed(
			static_cast<s64>(asid_first_version()), &asid_generation));
		flush_context();
		// More ASIDs than CPUs: the search after a rollover always succeeds.
		asid = find_next_zero_bit(asid_map, nbits, 1);
	}

	__set_bit(asid, asid_map);
	asid_alloc_cursor = static_cast<u32>(asid);
	// A fresh ASID has no stale entries anywhere.
	bitmap_zero(mm_cpumask_bits(mm), nr_cpu_ids);
	return asid | generation;
}

/* ------------------------------------------------------------- switch */

extern "C" void post_ttbr_update_workaround(void)
{
	if (!cpus_have_const_cap(ARM64_WORKAROUND_CAVIUM_27456))
		return;
	asm volatile("ic iallu" : : : "memory");
	dsb(nsh);
	isb();
}

/*
 * TCR_EL1.A1 is set: the ASID of both halves comes from TTBR1, so the
 * new ASID goes there before the user table goes into TTBR0.
 */
extern "C" void cpu_do_switch_mm(phys_addr_t pgd_phys, struct mm_struct *mm)
{
	u64 asid = ASID(mm);
	u64 ttbr0 = phys_to_ttbr(pgd_phys);
	u64 ttbr1 = read_sysreg(ttbr1_el1);

	if (system_supports_cnp() && asid)
		ttbr0 |= TTBR_CNP_BIT;
	ttbr1 = (ttbr1 & ~TTBR_ASID_MASK) | (asid << TLBI_ASID_SHIFT);

	write_sysreg(ttbr1, ttbr1_el1);
	isb();
	write_sysreg(ttbr0, ttbr0_el1);
	isb();
	post_ttbr_update_workaround();
}

extern "C" void check_and_switch_context(struct mm_struct *mm, unsigned int cpu)
{
	atomic64_t *active = active_asid_of(cpu);
	unsigned long *stale = mm_cpumask_bits(mm);
	unsigned long flags;
	s64 asid, old_active;

	if (system_supports_cnp())
		install_reserved_ttbr0();

	/*
	 * A rollover sets active to 0 with an exchange; the compare-and-
	 * exchange here is ordered against it, so either this CPU sees the 0
	 * and takes the lock, or the rollover sees the ASID and reserves it.
	 */
	asid = atomic64_read(&mm->context.id);
	old_active = atomic64_read(active);
	if (old_active && asid_gen_match(static_cast<u64>(asid)) &&
	    atomic64_cmpxchg_relaxed(active, old_active, asid) == old_active)
		goto switch_mm_fastpath;

	raw_spin_lock_irqsave(&cpu_asid_lock, flags);
	asid = atomic64_read(&mm->context.id);
	if (!asid_gen_match(static_cast<u64>(asid))) {
		asid = static_cast<s64>(new_context(mm));
		atomic64_set(&mm->context.id, asid);
	}
	if (test_and_clear_bit(cpu, cpumask_bits(&tlb_flush_pending)))
		tlb_flush_local_everything();
	atomic64_set(active, asid);
	raw_spin_unlock_irqrestore(&cpu_asid_lock, flags);

switch_mm_fastpath:
	// Pairs with the barrier in tlb_flush_check: either that CPU counted
	// this one in nr_active_mm, or this one sees its stale bit.
	smp_mb();
	if (test_bit(cpu, stale)) {
		clear_bit(cpu, stale);
		tlb_flush_asid_local(ctxid_to_asid(static_cast<u64>(asid)));
	}

	// The new task must not run on what the last one trained.
	arm64_apply_bp_hardening();

	BUG_ON(mm->pgd == swapper_pg_dir);
	install_reserved_ttbr0();
	cpu_do_switch_mm(__pa(mm->pgd), mm);
}

static void switch_to_mm(struct mm_struct *mm, unsigned int cpu)
{
	if (mm == &init_mm)
		install_reserved_ttbr0();
	else
		check_and_switch_context(mm, cpu);
}

extern "C" void switch_user_mm(struct mm_struct *prev, struct mm_struct *next,
			       struct task_struct *task)
{
	unsigned int cpu = smp_processor_id();
	bool *not_lazy = not_lazy_of(cpu);

	if (!*not_lazy) {
		*not_lazy = true;
		atomic_inc(&next->context.nr_active_mm);
		switch_to_mm(next, cpu);
	} else if (prev != next) {
		atomic_inc(&next->context.nr_active_mm);
		switch_to_mm(next, cpu);
		// No walk through prev's tables may remain before it stops counting this CPU.
		dsb(ish);
		atomic_dec(&prev->context.nr_active_mm);
	}
}

extern "C" void enter_lazy_mm(struct mm_struct *mm, struct task_struct *task)
{
	bool *not_lazy = not_lazy_of(smp_processor_id());

	if (!*not_lazy || !is_idle_task(task))
		return;
	*not_lazy = false;
	install_reserved_ttbr0();
	dsb(ish);
	atomic_dec(&mm->context.nr_active_mm);
}

/* ---------------------------------------------------- flush decision */

extern "C" enum tlb_flush_types tlb_flush_check(struct mm_struct *mm, unsigned int cpu)
{
	unsigned long *stale = mm_cpumask_bits(mm);

	if (atomic_read(&mm->context.nr_active_mm) > 1)
		return TLB_FLUSH_BROADCAST;

	bool is_local = current->active_mm == mm && *not_lazy_of(cpu);

	// Any CPU not yet marked may hold entries this flush will not reach.
	unsigned long clear = find_next_zero_bit(stale, nr_cpu_ids, 0);
	if (is_local && clear == cpu)
		clear = find_next_zero_bit(stale, nr_cpu_ids, cpu + 1UL);
	if (clear < nr_cpu_ids)
		bitmap_fill(stale, nr_cpu_ids);

	// Pairs with the barrier in check_and_switch_context.
	smp_mb();
	if (atomic_read(&mm->context.nr_active_mm) > 1)
		return TLB_FLUSH_BROADCAST;

	if (is_local) {
		if (test_bit(cpu, stale))
			clear_bit(cpu, stale);
		return TLB_FLUSH_LOCAL;
	}
	// No CPU runs it: each one flushes at its next switch to it.
	if (atomic_read(&mm->context.nr_active_mm) == 0)
		return TLB_FLUSH_NO;
	return TLB_FLUSH_BROADCAST;
}
