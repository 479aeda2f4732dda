/*
 * __arch_copy_from_user: the copy template with user loads.
 * The fix-up returns end - dst: the destination bytes not yet written.
 */
#include <asm/assembler.h>
#include <asm/uaccess.h>

	.macro ldrb1 reg, ptr, val
	user_ldst .Lcopy_fixup, ldrb, \reg, \ptr, \val
	.endm
	.macro strb1 reg, ptr, val
	plain_ldst strb, \reg, \ptr, \val
	.endm
	.macro ldrh1 reg, ptr, val
	user_ldst .Lcopy_fixup, ldrh, \reg, \ptr, \val
	.endm
	.macro strh1 reg, ptr, val
	plain_ldst strh, \reg, \ptr, \val
	.endm
	.macro ldr1 reg, ptr, val
	user_ldst .Lcopy_fixup, ldr, \reg, \ptr, \val
	.endm
	.macro str1 reg, ptr, val
	plain_ldst str, \reg, \ptr, \val
	.endm
	.macro ldp1 reg1, reg2, ptr, val
	user_ldp .Lcopy_fixup, ldp, \reg1, \reg2, \ptr, \val
	.endm
	.macro stp1 reg1, reg2, ptr, val
	plain_ldp stp, \reg1, \reg2, \ptr, \val
	.endm

#include "copy_template.S"

	.text
/* x0 destination, x1 source, x2 count; returns the bytes not copied. */
	user_copy_routine __arch_copy_from_user
