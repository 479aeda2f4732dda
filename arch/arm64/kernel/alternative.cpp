/*
 * Alternative instruction patching. Each alt_instr record pairs a default
 * instruction sequence with a replacement of the same length (or with a
 * callback that computes one); once the capabilities are known, every
 * default whose capability the system has is overwritten.
 *
 * The kernel image is patched in two passes: the boot CPU's boot-scope
 * capabilities first, everything else (callbacks included) once all
 * boot-time CPUs are up. A pass rewrites code it runs itself (atomics,
 * locks, interrupt masking), so from its first write to its final
 * instruction-cache invalidation it holds the text-poke slot and calls
 * nothing that may be patched: no printing, no atomics, no string
 * routines.
 */
#define pr_fmt(fmt) "alternatives: " fmt

#include <tovek/stop_machine.h>
#include "alternative_internal.h"

#include <asm/extable.h>
#include <asm/cacheflush.h>
#include <asm/cpufeature.h>
#include <asm/insn.h>
#include <asm/patching.h>
#include <asm/processor.h>
#include <asm/sections.h>
#include <tovek/bug.h>
#include <tovek/init.h>
#include <tovek/printk.h>
#include <tovek/sched.h>

DECLARE_BITMAP(applied_alternatives, ARM64_NCAPS);

/* Set by CPU 0 once the second kernel pass is complete; the other CPUs wait for it. */
static int all_alternatives_applied;

static const struct alt_region kernel_alternatives = {
	.begin = __alt_instructions,
	.end = __alt_instructions_end,
};

/* The longest sequence a record can describe: orig_len is one byte. */
#define ALT_MAX_INSNS (255 / AARCH64_INSN_SIZE)

static u32 *alt_orig_ptr(const struct alt_instr *alt)
{
	return reinterpret_cast<u32 *>(reinterpret_cast<unsigned long>(&alt->orig_offset) +
				       alt->orig_offset);
}

static unsigned long alt_repl_addr(const struct alt_instr *alt)
{
	return reinterpret_cast<unsigned long>(&alt->alt_offset) + alt->alt_offset;
}

/* The target lies in the record's own replacement, its end included. */
static bool branch_stays_in_sequence(const struct alt_instr *alt, unsigned long target)
{
	unsigned long start = alt_repl_addr(alt);

	return target >= start && target <= start + alt->alt_len;
}

static bool insn_is_adrp(u32 insn)
{
	return (insn & 0x9f000000) == 0x90000000;
}

#define PAGE_4K_MASK (~(SZ_4K - 1UL))

/*
 * Replacement instruction at old_pc, as it must read at new_pc. Branches
 * out of the sequence and ADRP keep their targets; anything else that
 * addresses memory relative to the PC cannot be moved. A re-aimed branch
 * or ADRP whose new offset does not fit is a malformed record too.
 */
static u32 moved_insn(const struct alt_instr *alt, unsigned long old_pc, unsigned long new_pc)
{
	u32 insn = *reinterpret_cast<const volatile u32 *>(old_pc);

	if (aarch64_insn_is_branch_imm(insn)) {
		unsigned long target = old_pc + aarch64_get_branch_offset(insn);

		if (branch_stays_in_sequence(alt, target))
			return insn;
		// A branch into another replacement would run code that never is.
		/* Replacements lie in init data, not text: a branch into another replacement is caught. */
		BUG_ON(!core_kernel_text(target));
		s64 offset = static_cast<s64>(target - new_pc);
		u32 moved = aarch64_set_branch_offset(insn, static_cast<s32>(offset));
		BUG_ON(aarch64_get_branch_offset(moved) != offset);
		return moved;
	}

	if (insn_is_adrp(insn)) {
		unsigned long target = (old_pc & PAGE_4K_MASK) + aarch64_insn_adrp_get_offset(insn);
		s64 offset = static_cast<s64>(target - (new_pc & PAGE_4K_MASK));
		u32 moved = aarch64_insn_adrp_set_offset(insn, static_cast<s32>(offset));
		BUG_ON(aarch64_insn_adrp_get_offset(moved) != offset);
		return moved;
	}

	// LDR, LDRSW and PRFM literal, ADR: their reach is too short to re-aim.
	BUG_ON(aarch64_insn_uses_literal(insn));
	return insn;
}

/* Copies the replacement to updptr, re-aimed for where it will run (origptr). */
static void patch_alternative(struct alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst)
{
	unsigned long repl = alt_repl_addr(alt);
	unsigned long orig = reinterpret_cast<unsigned long>(origptr);

	for (int i = 0; i < nr_inst; i++)
		updptr[i] = moved_insn(alt, repl + 4 * i, orig + 4 * i);
}

/* Clean and invalidate to the point of coherency, line by line. */
static void clean_inval_dcache_poc(unsigned long start, unsigned long end, unsigned long line)
{
	for (unsigned long addr = start & ~(line - 1); addr < end; addr += line)
		asm volatile("dc civac, %0" : : "r"(addr) : "memory");
}

/*
 * Kernel text: the new words are built in a buffer holding the current
 * ones, and only the words that change are written through the slot.
 */
static void patch_kernel_sequence(struct alt_instr *alt, u32 *origptr, int nr_inst,
				  unsigned long dline) __must_hold(patch_lock)
{
	u32 buf[ALT_MAX_INSNS];

	// Word by word: a string routine may itself be patched.
	for (int i = 0; i < nr_inst; i++)
		buf[i] = READ_ONCE(origptr[i]);
	if (alt->cpufeature == ARM64_CB_PATCH) {
		auto cb = reinterpret_cast<alternative_cb_t>(alt_repl_addr(alt));
		cb(alt, origptr, buf, nr_inst);
	} else {
		patch_alternative(alt, origptr, buf, nr_inst);
	}
	for (int i = 0; i < nr_inst; i++) {
		if (buf[i] == READ_ONCE(origptr[i]))
			continue;
		int err = aarch64_insn_write_held(&origptr[i], buf[i]);
		// Kernel text that cannot be written leaves the kernel half patched.
		BUG_ON(err);
	}

	unsigned long start = reinterpret_cast<unsigned long>(origptr);
	clean_inval_dcache_poc(start, start + nr_inst * AARCH64_INSN_SIZE, dline);
}

static void patch_module_sequence(struct alt_instr *alt, u32 *origptr, int nr_inst)
{
	if (alt->cpufeature == ARM64_CB_PATCH) {
		auto cb = reinterpret_cast<alternative_cb_t>(alt_repl_addr(alt));
		cb(alt, origptr, origptr, nr_inst);
	} else {
		patch_alternative(alt, origptr, origptr, nr_inst);
	}
}

static bool announced;

extern "C" void __apply_alternatives(const struct alt_region *region, bool is_module,
				     const unsigned long *feature_mask)
	__no_lock_check("patch_lock is taken at the first kernel write (`poking`) and dropped after the flush")
{
	unsigned long dline = ctr_dcache_line_bytes(read_sanitised_ftr_reg(SYS_CTR_EL0));
	bool poking = false;
	unsigned long flags = 0;

	for (const struct alt_instr *entry = region->begin; entry < region->end; entry++) {
		auto *alt = const_cast<struct alt_instr *>(entry);
		u16 cap = alt->cpufeature;

		BUG_ON(cap >= ARM64_NPATCHABLE);
		if (!test_bit(cap, feature_mask))
			continue;
		if (cap != ARM64_CB_PATCH && !cpus_have_cap(cap))
			continue;
		if (cap == ARM64_CB_PATCH)
			BUG_ON(alt->alt_len != 0);
		else
			BUG_ON(alt->alt_len != alt->orig_len);

		// Before the first write: printing runs patched code.
		if (!announced) {
			announced = true;
			pr_info("patching kernel code\n");
		}

		u32 *origptr = alt_orig_ptr(alt);
		int nr_inst = alt->orig_len / AARCH64_INSN_SIZE;

		if (is_module) {
			patch_module_sequence(alt, origptr, nr_inst);
			continue;
		}
		if (!poking) {
			flags = aarch64_insn_poke_begin();
			poking = true;
		}
		patch_kernel_sequence(alt, origptr, nr_inst, dline);
	}

	if (is_module)
		return;

	// The cleaned lines reach memory before any I-cache line is refetched.
	dsb(ish);
	if (!cpus_have_cap(ARM64_FEAT_CACHE_DIC)) {
		asm volatile("ic ialluis" : : : "memory");
		dsb(ish);
	}
	isb();
	if (poking)
		aarch64_insn_poke_end(flags);

	bitmap_or(applied_alternatives, applied_alternatives, feature_mask, ARM64_NCAPS);
	bitmap_and(applied_alternatives, applied_alternatives, cpu_hwcaps, ARM64_NCAPS);
}

void alt_boot_pass_mask(unsigned long *mask)
{
	bitmap_zero(mask, ARM64_NPATCHABLE);
	bitmap_copy(mask, boot_capabilities, ARM64_NCAPS);
}

void alt_late_pass_mask(unsigned long *mask)
{
	// The boot pass already did the boot capabilities; doing them again
	// would re-aim their branches from the wrong place.
	bitmap_complement(mask, boot_capabilities, ARM64_NPATCHABLE);
}

/*
 * The second pass, on every online CPU at once. CPU 0 patches; the others
 * wait in a loop of plain loads, which no pass rewrites, and refetch once
 * it is done.
 */
static int __apply_alternatives_multi_stop(void *unused)
{
	if (smp_processor_id() != 0) {
		while (!smp_load_acquire(&all_alternatives_applied))
			cpu_relax();
		isb();
		return 0;
	}

	DECLARE_BITMAP(remaining, ARM64_NPATCHABLE);

	BUG_ON(all_alternatives_applied);
	alt_late_pass_mask(remaining);
	__apply_alternatives(&kernel_alternatives, false, remaining);
	smp_store_release(&all_alternatives_applied, 1);
	return 0;
}

extern "C" void __init apply_alternatives_all(void)
{
	// Every online CPU takes part: CPU 0 patches, the others wait with
	// interrupts masked, so none runs text while it changes.
	stop_machine(__apply_alternatives_multi_stop, nullptr, cpu_online_mask);
}

extern "C" void __init apply_boot_alternatives(void)
{
	DECLARE_BITMAP(boot_mask, ARM64_NPATCHABLE);

	WARN_ON(smp_processor_id() != 0);
	alt_boot_pass_mask(boot_mask);
	__apply_alternatives(&kernel_alternatives, false, boot_mask);
}

extern "C" void apply_alternatives_module(void *start, size_t length)
{
	const auto *begin = static_cast<const struct alt_instr *>(start);
	struct alt_region region = {
		.begin = begin,
		.end = begin + length / sizeof(struct alt_instr),
	};
	DECLARE_BITMAP(all_capabilities, ARM64_NPATCHABLE);

	bitmap_fill(all_capabilities, ARM64_NPATCHABLE);
	__apply_alternatives(&region, true, all_capabilities);
}

extern "C" bool alternative_is_applied(u16 cpufeature)
{
	if (WARN_ON(cpufeature >= ARM64_NCAPS))
		return false;
	return test_bit(cpufeature, applied_alternatives);
}
