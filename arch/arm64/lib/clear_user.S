/*
 * __arch_clear_user: zero user memory, 8 bytes at a time and the tail by
 * the count's low bits. Its fix-up returns the whole count: how much was
 * cleared before a fault is not worth tracking for the callers.
 */
#include <asm/assembler.h>
#include <asm/uaccess.h>

	.text
/* x0 user address, x1 count; returns 0, or the count after a fault. */
SYM_FUNC_START(__arch_clear_user)
	mov	x2, x1
	subs	x1, x1, #8
	b.lo	2f
1:	user_ldst .Lclear_fixup, str, xzr, x0, #8
	subs	x1, x1, #8
	b.hs	1b
	// x1 is negative now but keeps bits 2..0 of what remains.
2:	tbz	x1, #2, 3f
	user_ldst .Lclear_fixup, str, wzr, x0, #4
3:	tbz	x1, #1, 4f
	user_ldst .Lclear_fixup, strh, wzr, x0, #2
4:	tbz	x1, #0, 5f
	user_ldst .Lclear_fixup, strb, wzr, x0, #1
5:	mov	x0, #0
	ret

.Lclear_fixup:
	mov	x0, x2
	ret
SYM_FUNC_END(__arch_clear_user)
