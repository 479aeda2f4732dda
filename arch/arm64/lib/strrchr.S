/*
 * strrchr: the last byte equal to (char)c. The terminator counts as part
 * of the string, as for strchr, so c = 0 finds it rather than null.
 */
#include <asm/assembler.h>

SYM_FUNC_START(__pi_strrchr)
	and	w1, w1, #0xff
	mov	x3, #0
.Lloop:
	ldrb	w2, [x0], #1
	cmp	w2, w1
	b.ne	1f
	sub	x3, x0, #1
1:	cbnz	w2, .Lloop
	mov	x0, x3
	ret
SYM_FUNC_END(__pi_strrchr)
SYM_FUNC_ALIAS_WEAK(strrchr, __pi_strrchr)
