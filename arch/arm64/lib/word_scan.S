/*
 * Word-at-a-time scanning shared by the string and memory routines.
 * Little-endian: the lowest-addressed byte of a loaded word is its lowest
 * byte, so the lowest marked byte of a syndrome is the first one found.
 *
 * The bodies are macros so that this file assembles to nothing on its own.
 */

/*
 * \syn = (\word - 0x01..01) & ~(\word | 0x7f..7f), with \ones and \highs
 * holding those constants: non-zero exactly when \word has a zero byte,
 * its lowest set byte marking the first zero (higher ones may be false).
 */
	.macro zero_byte_marks syn, word, tmp, ones, highs
	sub	\syn, \word, \ones
	orr	\tmp, \word, \highs
	bic	\syn, \syn, \tmp
	.endm

/*
 * The result of a comparison whose first zero or differing byte is the
 * lowest marked byte of \syn (non-zero): that byte of \a less that of
 * \b, in x0. Clobbers \syn, \a and \b.
 */
	.macro marked_byte_difference syn, a, b
	rev	\syn, \syn
	clz	\syn, \syn
	bic	\syn, \syn, #7
	lsr	\a, \a, \syn
	lsr	\b, \b, \syn
	and	\a, \a, #0xff
	and	\b, \b, #0xff
	sub	x0, \a, \b
	.endm

/*
 * The 16-byte block of \lo, \hi loaded from the aligned base of a string
 * that starts \offset (0 to 15) bytes into it: the bytes before the start
 * forced non-zero so a scan does not stop on them.
 */
	.macro mask_before_start lo, hi, offset, t1, t2, t3, t4
	lsl	\t1, \offset, #3
	mov	\t2, #-1
	lsl	\t2, \t2, \t1
	orn	\t3, \lo, \t2
	orn	\t4, \hi, \t2
	cmp	\offset, #8
	csel	\hi, \hi, \t4, lo
	csinv	\lo, \t3, xzr, lo
	.endm

/*
 * \cursor points just past a 16-byte block whose words have the zero-byte
 * marks \syn_lo, \syn_hi (not both zero): \out = the address of the
 * first zero. Clobbers \cursor and \syn_lo.
 */
	.macro first_zero_address out, cursor, syn_lo, syn_hi
	sub	\cursor, \cursor, #16
	cbnz	\syn_lo, 8887f
	add	\cursor, \cursor, #8
	mov	\syn_lo, \syn_hi
8887:	rev	\syn_lo, \syn_lo
	clz	\syn_lo, \syn_lo
	add	\out, \cursor, \syn_lo, lsr #3
	.endm
