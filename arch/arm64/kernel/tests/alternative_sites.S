/*
 * Alternative sites for the patcher's tests. Their records go to a table
 * of their own (alt_test_entries), which no boot pass reads, and their
 * replacements to read-only data; the tests apply the table themselves
 * and put the text back afterwards. Each function returns in w0/x0 which
 * sequence it ran.
 */
#include <asm/alternative-macros.h>
#include <asm/assembler.h>

#define ALT_TEST_CAP_SET ARM64_WORKAROUND_CAVIUM_30115
#define ALT_TEST_CAP_CLEAR ARM64_WORKAROUND_TX2_219_PRFM

	/* A site in the test table: \def in place, \repl as its replacement. */
	.macro	test_alt, cap, def, repl
661:	\def
662:	.pushsection .rodata.alt_test, "a"
	altinstruction_entry 661b, 663f, \cap, 662b - 661b, 664f - 663f
	.popsection
	.pushsection .rodata.alt_test_repl, "a"
663:	\repl
664:	.popsection
	alternative_same_length
	.endm

	.macro	test_alt_cb, cb, def
661:	\def
662:	.pushsection .rodata.alt_test, "a"
	altinstruction_entry 661b, \cb, ARM64_CB_PATCH, 662b - 661b, 0
	.popsection
	.endm

	.pushsection .rodata.alt_test, "a"
	.balign	4
	.globl	alt_test_entries
alt_test_entries:
	.popsection

	.text
	.balign	4
	.globl	alt_test_text_start
alt_test_text_start:

/* 2 with the capability, 1 without. */
SYM_FUNC_START(alt_test_cap_set)
	test_alt ALT_TEST_CAP_SET, "mov w0, #1", "mov w0, #2"
	ret
SYM_FUNC_END(alt_test_cap_set)

/* Its capability stays clear: always 1. */
SYM_FUNC_START(alt_test_cap_clear)
	test_alt ALT_TEST_CAP_CLEAR, "mov w0, #1", "mov w0, #3"
	ret
SYM_FUNC_END(alt_test_cap_clear)

/* Two instructions the test's callback rewrites; w0 + w1 is the result. */
SYM_FUNC_START(alt_test_cb)
	test_alt_cb alt_test_callback, "mov w0, #1; mov w1, #1"
	add	w0, w0, w1
	ret
SYM_FUNC_END(alt_test_cb)

/* The replacement calls alt_test_target: 0x7a through it, 0 without. */
SYM_FUNC_START(alt_test_bl)
	stp	x29, x30, [sp, #-16]!
	mov	x29, sp
	test_alt ALT_TEST_CAP_SET, "mov w0, #0", "bl alt_test_target"
	ldp	x29, x30, [sp], #16
	ret
SYM_FUNC_END(alt_test_bl)

SYM_FUNC_START(alt_test_target)
	mov	w0, #0x7a
	ret
SYM_FUNC_END(alt_test_target)

/*
 * Branches that stay inside the replacement: B to its very end skips the
 * last move, CBZ to its second word skips the first. 5 patched, 6 not.
 */
SYM_FUNC_START(alt_test_local_branch)
	test_alt ALT_TEST_CAP_SET, "mov w0, #6; nop; nop; nop; nop; nop", \
		"mov w1, #0; cbz w1, 1f; mov w0, #8; 1: mov w0, #5; b 664f; mov w0, #9"
	ret
SYM_FUNC_END(alt_test_local_branch)

/*
 * The replacement ADRP sits in the last word of a 4 KB page, the site's
 * in the fifth: a copy that kept the byte distance instead of the target
 * page would be off by a page. Returns &alt_test_datum, or 0 unpatched.
 */
	.balign	4096
SYM_FUNC_START(alt_test_adrp)
	nop
	nop
	nop
	nop
661:	mov	x0, #0
	nop
662:	.pushsection .rodata.alt_test, "a"
	altinstruction_entry 661b, 663f, ALT_TEST_CAP_SET, 662b - 661b, 664f - 663f
	.popsection
	.pushsection .rodata.alt_test_repl, "a"
	.balign	4096
	.skip	4096 - 4
663:	adrp	x0, alt_test_datum
	add	x0, x0, :lo12:alt_test_datum
664:	.popsection
	alternative_same_length
	ret
SYM_FUNC_END(alt_test_adrp)

	.globl	alt_test_text_end
alt_test_text_end:

	.pushsection .rodata.alt_test, "a"
	.globl	alt_test_entries_end
alt_test_entries_end:
	.popsection

	.data
	.balign	8
	.globl	alt_test_datum
alt_test_datum:
	.quad	0
