/*
 * Test support for alternative patching: capability bitmaps saved and
 * restored, text written back safely, and kernel sites patched for one
 * scope as if the system had a capability.
 */
#pragma once

#include "../alternative_internal.h"

#include <asm/cacheflush.h>
#include <asm/cpufeature.h>
#include <asm/insn.h>
#include <asm/patching.h>
#include <asm/sysreg.h>

/*
 * Writes nr words at addr through the text-poke slot and makes them
 * visible to instruction fetch, running nothing in between that a pass
 * may have patched (the text being restored may be the cache routines).
 */
static inline void alt_test_write_text(u32 *addr, const u32 *words, int nr)
{
	unsigned int line = ctr_dcache_line_bytes(read_sysreg(ctr_el0));
	unsigned long start = reinterpret_cast<unsigned long>(addr);
	unsigned long end = start + nr * AARCH64_INSN_SIZE;
	unsigned long flags = aarch64_insn_poke_begin();

	for (int i = 0; i < nr; i++)
		if (READ_ONCE(addr[i]) != words[i])
			aarch64_insn_write_held(&addr[i], words[i]);
	for (unsigned long a = start & ~(line - 1UL); a < end; a += line)
		asm volatile("dc civac, %0" : : "r"(a) : "memory");
	asm volatile("dsb ish\n\tic ialluis\n\tdsb ish\n\tisb" : : : "memory");
	aarch64_insn_poke_end(flags);
}

static inline u32 *alt_test_orig(const struct alt_instr *alt)
{
	return reinterpret_cast<u32 *>(reinterpret_cast<unsigned long>(&alt->orig_offset) +
				       alt->orig_offset);
}

static inline unsigned long alt_test_repl(const struct alt_instr *alt)
{
	return reinterpret_cast<unsigned long>(&alt->alt_offset) + alt->alt_offset;
}

/* cpu_hwcaps, boot_capabilities and applied_alternatives, put back on exit. */
struct alt_caps_saver {
	alt_caps_saver()
		: hwcaps_(cpu_hwcaps[0]), boot_(boot_capabilities[0]),
		  applied_(applied_alternatives[0])
	{
	}
	~alt_caps_saver()
	{
		cpu_hwcaps[0] = hwcaps_;
		boot_capabilities[0] = boot_;
		applied_alternatives[0] = applied_;
	}
	alt_caps_saver(const alt_caps_saver &) = delete;
	alt_caps_saver &operator=(const alt_caps_saver &) = delete;

private:
	static_assert(ARM64_NCAPS <= BITS_PER_LONG);
	unsigned long hwcaps_, boot_, applied_;
};

/* The default words of up to max_sites records, written back on exit. */
struct alt_site_saver {
	static constexpr int max_sites = 32;
	static constexpr int max_insns = 255 / AARCH64_INSN_SIZE;

	/* False when there were more sites than it can hold: nothing saved then. */
	bool save(const struct alt_instr *alt)
	{
		if (count_ == max_sites)
			return false;
		site &s = sites_[count_++];
		s.addr = alt_test_orig(alt);
		s.nr = alt->orig_len / AARCH64_INSN_SIZE;
		for (int i = 0; i < s.nr; i++)
			s.words[i] = READ_ONCE(s.addr[i]);
		return true;
	}
	alt_site_saver() = default;
	~alt_site_saver()
	{
		for (int n = count_ - 1; n >= 0; n--)
			alt_test_write_text(sites_[n].addr, sites_[n].words, sites_[n].nr);
	}
	alt_site_saver(const alt_site_saver &) = delete;
	alt_site_saver &operator=(const alt_site_saver &) = delete;

private:
	struct site {
		u32 *addr;
		int nr;
		u32 words[max_insns];
	};
	site sites_[max_sites];
	int count_ = 0;
};

/*
 * While in scope, the kernel's records for the capabilities in bits whose
 * sites lie in [begin, end) are applied as if the system had them, unless
 * the boot passes already did; the bits are set in cpu_hwcaps. Code and
 * bitmaps are put back on exit, so a test can run each variant of a
 * routine on any CPU that can execute it.
 */
struct scoped_alternatives {
	scoped_alternatives(unsigned long bits, const void *begin, const void *end)
	{
		unsigned long applied = applied_alternatives[0];

		cpu_hwcaps[0] |= bits;
		for (const struct alt_instr *alt = __alt_instructions; alt < __alt_instructions_end;
		     alt++) {
			u16 cap = alt->cpufeature;
			const void *site = alt_test_orig(alt);

			if (cap >= ARM64_NCAPS || !(bits & (1UL << cap)) || (applied & (1UL << cap)))
				continue;
			if (site < begin || site >= end)
				continue;
			if (!saved_.save(alt)) {
				complete_ = false;
				continue;
			}
			DECLARE_BITMAP(mask, ARM64_NPATCHABLE);
			bitmap_zero(mask, ARM64_NPATCHABLE);
			mask[0] = 1UL << cap;
			const struct alt_region one = { alt, alt + 1 };
			__apply_alternatives(&one, false, mask);
		}
	}
	/* False when some site could not be saved, so was left unpatched. */
	bool complete() const { return complete_; }
	scoped_alternatives(const scoped_alternatives &) = delete;
	scoped_alternatives &operator=(const scoped_alternatives &) = delete;

private:
	// Declared first: the bitmaps are restored after the text.
	alt_caps_saver caps_;
	alt_site_saver saved_;
	bool complete_ = true;
};
