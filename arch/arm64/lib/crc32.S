/*
 * CRC-32 and CRC-32C with the CRC32 instructions: no inversion before or
 * after, 32 bytes per loop. Below 16 bytes the length's bits pick 8, 4, 2
 * and 1-byte steps; otherwise the head of length mod 32 bytes is taken
 * without data-dependent branches, from two 16-byte loads and selects.
 */
#include <asm/alternative-macros.h>
#include <asm/assembler.h>

	.arch_extension crc

	.macro	__crc32, c, base
	/*
	 * The table-driven routine, until the alternatives find the
	 * instructions on every CPU and turn the branch into a NOP.
	 */
alternative_if_not ARM64_FEAT_CRC32
	b	\base
alternative_else_nop_endif

	cmp	x2, #16
	b.lo	.Lshort\@

	and	x7, x2, #31		// head length r
	and	x8, x7, #15
	ldp	x3, x4, [x1]		// bytes 0..15: the r mod 16 first bytes
	add	x8, x1, x8
	ldp	x5, x6, [x8]		// bytes r mod 16 .. +15: taken if r >= 16
	add	x1, x1, x7
	sub	x2, x2, x7

	tst	x7, #8
	crc32\c\()x	w9, w0, x3
	csel	w0, w0, w9, eq
	csel	x3, x3, x4, eq
	tst	x7, #4
	crc32\c\()w	w9, w0, w3
	csel	w0, w0, w9, eq
	lsr	x10, x3, #32
	csel	x3, x3, x10, eq
	tst	x7, #2
	crc32\c\()h	w9, w0, w3
	csel	w0, w0, w9, eq
	lsr	x10, x3, #16
	csel	x3, x3, x10, eq
	tst	x7, #1
	crc32\c\()b	w9, w0, w3
	csel	w0, w0, w9, eq
	tst	x7, #16
	crc32\c\()x	w9, w0, x5
	crc32\c\()x	w9, w9, x6
	csel	w0, w0, w9, eq
	cbz	x2, .Ldone\@

	/* A multiple of 32 bytes is left. */
.Lloop\@:
	ldp	x3, x4, [x1], #32
	ldp	x5, x6, [x1, #-16]
	crc32\c\()x	w0, w0, x3
	crc32\c\()x	w0, w0, x4
	crc32\c\()x	w0, w0, x5
	crc32\c\()x	w0, w0, x6
	subs	x2, x2, #32
	b.ne	.Lloop\@
.Ldone\@:
	ret

.Lshort\@:
	tbz	x2, #3, 1f
	ldr	x3, [x1], #8
	crc32\c\()x	w0, w0, x3
1:	tbz	x2, #2, 2f
	ldr	w3, [x1], #4
	crc32\c\()w	w0, w0, w3
2:	tbz	x2, #1, 3f
	ldrh	w3, [x1], #2
	crc32\c\()h	w0, w0, w3
3:	tbz	x2, #0, 4f
	ldrb	w3, [x1]
	crc32\c\()b	w0, w0, w3
4:	ret
	.endm

SYM_FUNC_START(crc32_le)
	__crc32	, crc32_le_base
SYM_FUNC_END(crc32_le)

SYM_FUNC_START(__crc32c_le)
	__crc32	c, __crc32c_le_base
SYM_FUNC_END(__crc32c_le)
