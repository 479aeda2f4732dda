/* strchr: the first byte equal to (char)c; c = 0 finds the terminator. */
#include <asm/assembler.h>

SYM_FUNC_START_WEAK(strchr)
	and	w1, w1, #0xff
.Lloop:
	ldrb	w2, [x0], #1
	cmp	w2, w1
	b.eq	.Lfound
	cbnz	w2, .Lloop
	mov	x0, #0
	ret
.Lfound:
	sub	x0, x0, #1
	ret
SYM_FUNC_END(strchr)
