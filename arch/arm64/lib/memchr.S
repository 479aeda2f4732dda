/* memchr: the first byte equal to the low byte of c among n bytes. */
#include <asm/assembler.h>

SYM_FUNC_START(__pi_memchr)
	and	w1, w1, #0xff
	cbz	x2, .Lnone
.Lloop:
	ldrb	w3, [x0], #1
	cmp	w3, w1
	b.eq	.Lfound
	subs	x2, x2, #1
	b.ne	.Lloop
.Lnone:
	mov	x0, #0
	ret
.Lfound:
	sub	x0, x0, #1
	ret
SYM_FUNC_END(__pi_memchr)
SYM_FUNC_ALIAS_WEAK(memchr, __pi_memchr)
