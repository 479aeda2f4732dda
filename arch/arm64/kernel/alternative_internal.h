/*
 * The patcher's own pieces, shared with its tests: a pass over any table
 * of records, and the record of what the kernel passes have applied.
 */
#pragma once

#include <asm/alternative.h>
#include <tovek/bitmap.h>

/* Every capability plus the callback pseudo-capability. */
#define ARM64_NPATCHABLE (ARM64_CB_PATCH + 1)

/* A table of records, [begin, end). */
struct alt_region {
	const struct alt_instr *begin;
	const struct alt_instr *end;
};

extern "C" {
/* Capabilities whose kernel sequences are patched; callbacks never enter it. */
extern DECLARE_BITMAP(applied_alternatives, ARM64_NCAPS);

/*
 * Applies the records whose capability is in feature_mask (ARM64_NPATCHABLE
 * bits) and present in the system; callback records whenever their bit is
 * in the mask. Kernel text is written through the text-poke slot and made
 * visible to instruction fetch; a module's is written in place, its cache
 * maintenance left to the loader.
 */
void __apply_alternatives(const struct alt_region *region, bool is_module,
			  const unsigned long *feature_mask);
}

/*
 * The masks of the two kernel passes (ARM64_NPATCHABLE bits): the boot
 * capabilities; then everything else, the callbacks included.
 */
void alt_boot_pass_mask(unsigned long *mask);
void alt_late_pass_mask(unsigned long *mask);
