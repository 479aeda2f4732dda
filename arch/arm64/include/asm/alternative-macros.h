/*
 * Alternative instruction sequences, as the assembler sees them.
 *
 * A capability-dependent piece of code is emitted with its default
 * instructions in place and a replacement of exactly the same length in
 * .altinstr_replacement; a 12-byte alt_instr record in .altinstructions
 * ties them together. Once the capabilities are known the kernel copies
 * each replacement whose capability the system has over its default
 * (alternative.cpp). In the callback form a function computes the new
 * instructions instead, and the record names that function.
 *
 * The capability is given as a number the assembler can read: a literal
 * or one of the macros of asm/cpucaps.h. Replacements are only ever
 * copied from, never run where they lie: a branch in one that leaves its
 * own sequence must target kernel text, and it is re-aimed when copied.
 * Lengths that differ, and capability numbers out of range, fail the
 * build.
 *
 * Labels 661-664 are this file's: 661 default start, 662 default end,
 * 663 replacement start, 664 replacement end. Records and replacements
 * join the section group of the code they patch ("?"), so that when the
 * linker drops a duplicate copy of an inline function, its records go
 * with it.
 */
#pragma once

#include <asm/cpucaps.h>
#include <tovek/const.h>

/* alt_instr field offsets and size, shared with the C view in asm/alternative.h. */
#define ALT_ORIG_OFFSET 0
#define ALT_ALT_OFFSET 4
#define ALT_CPUFEATURE 8
#define ALT_ORIG_LEN 10
#define ALT_ALT_LEN 11
#define ALT_ENTRY_SIZE 12

#ifdef __ASSEMBLY__

	/*
	 * One record: both addresses relative to their own field, so the
	 * table needs no relocation wherever the image runs.
	 */
	.macro	altinstruction_entry, orig, alt, cap, orig_len, alt_len
	.if	(\cap) > ARM64_CB_PATCH
	.error	"alternative: capability number out of range"
	.endif
	.word	\orig - .
	.word	\alt - .
	.hword	\cap
	.byte	\orig_len
	.byte	\alt_len
	.endm

	/* The build fails unless default and replacement have one length. */
	.macro	alternative_same_length
	.org	. - (664b - 663b) + (662b - 661b)
	.org	. - (662b - 661b) + (664b - 663b)
	.endm

	/* One instruction (or a short line of them) each way. */
	.macro	alternative_insn, insn1, insn2, cap
661:	\insn1
662:	.pushsection .altinstructions, "a?"
	altinstruction_entry 661b, 663f, \cap, 662b - 661b, 664f - 663f
	.popsection
	.pushsection .altinstr_replacement, "a?"
663:	\insn2
664:	.popsection
	alternative_same_length
	.endm

	/*
	 * alternative_if_not CAP
	 *	default: runs unless the system has CAP
	 * alternative_else
	 *	replacement
	 * alternative_endif
	 *
	 * alternative_if CAP swaps the roles: the first block is the
	 * replacement, the second the default. .Lalt_first_is_default says
	 * which block went where, for alternative_else and _endif.
	 */
	.macro	alternative_if_not, cap
	.set	.Lalt_first_is_default, 1
	.pushsection .altinstructions, "a?"
	altinstruction_entry 661f, 663f, \cap, 662f - 661f, 664f - 663f
	.popsection
661:
	.endm

	.macro	alternative_if, cap
	.set	.Lalt_first_is_default, 0
	.pushsection .altinstructions, "a?"
	altinstruction_entry 663f, 661f, \cap, 664f - 663f, 662f - 661f
	.popsection
	.pushsection .altinstr_replacement, "a?"
	.balign	4
661:
	.endm

	.macro	alternative_else
662:
	.if	.Lalt_first_is_default
	.pushsection .altinstr_replacement, "a?"
	.else
	.popsection
	.endif
663:
	.endm

	.macro	alternative_endif
664:
	alternative_same_length
	.if	.Lalt_first_is_default
	.popsection
	.endif
	.endm

	/* The other block is as many NOPs as the first has instructions. */
	.macro	alternative_else_nop_endif
	alternative_else
	.fill	(662b - 661b) / 4, 4, 0xd503201f
	alternative_endif
	.endm

	/*
	 * alternative_cb CALLBACK
	 *	default, rewritten by CALLBACK (always called when the callback
	 *	entries are applied)
	 * alternative_cb_end
	 */
	.macro	alternative_cb, cb
	.pushsection .altinstructions, "a?"
	altinstruction_entry 661f, \cb, ARM64_CB_PATCH, 662f - 661f, 0
	.popsection
661:
	.endm

	.macro	alternative_cb_end
662:
	.endm

#else /* !__ASSEMBLY__ */

#define __ALTINSTR_ENTRY(cap, alt, alt_len)                                             \
	"	.if	(" __stringify(cap) ") > " __stringify(ARM64_CB_PATCH) "\n"     \
	"	.error	\"alternative: capability number out of range\"\n"             \
	"	.endif\n"                                                               \
	"	.pushsection .altinstructions, \"a?\"\n"                                 \
	"	.word	661b - .\n"                                                     \
	"	.word	" alt " - .\n"                                                  \
	"	.hword	" __stringify(cap) "\n"                                         \
	"	.byte	662b - 661b\n"                                                  \
	"	.byte	" alt_len "\n"                                                  \
	"	.popsection\n"

/*
 * For inline asm: oldinstr runs until the alternatives are applied, and
 * for good when the system lacks cap; newinstr replaces it otherwise.
 * Both are strings of whole lines and share the asm statement's operands.
 */
#define ALTERNATIVE(oldinstr, newinstr, cap)                                            \
	"661:\n"                                                                        \
	oldinstr "\n"                                                                   \
	"662:\n"                                                                        \
	__ALTINSTR_ENTRY(cap, "663f", "664f - 663f")                                    \
	"	.pushsection .altinstr_replacement, \"a?\"\n"                            \
	"663:\n"                                                                        \
	newinstr "\n"                                                                   \
	"664:\n"                                                                        \
	"	.popsection\n"                                                          \
	"	.org	. - (664b - 663b) + (662b - 661b)\n"                            \
	"	.org	. - (662b - 661b) + (664b - 663b)\n"

/*
 * oldinstr, rewritten by cb (a function with C linkage of type
 * alternative_cb_t) when the callback entries are applied.
 */
#define ALTERNATIVE_CB(oldinstr, cb)                                                    \
	"661:\n"                                                                        \
	oldinstr "\n"                                                                   \
	"662:\n"                                                                        \
	__ALTINSTR_ENTRY(ARM64_CB_PATCH, #cb, "0")

#endif /* __ASSEMBLY__ */
