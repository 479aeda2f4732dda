/* memcpy: the forward copy template with plain loads and stores. */
#include <asm/assembler.h>

	.macro ldrb1 reg, ptr, val
	ldrb	\reg, [\ptr], \val
	.endm
	.macro strb1 reg, ptr, val
	strb	\reg, [\ptr], \val
	.endm
	.macro ldrh1 reg, ptr, val
	ldrh	\reg, [\ptr], \val
	.endm
	.macro strh1 reg, ptr, val
	strh	\reg, [\ptr], \val
	.endm
	.macro ldr1 reg, ptr, val
	ldr	\reg, [\ptr], \val
	.endm
	.macro str1 reg, ptr, val
	str	\reg, [\ptr], \val
	.endm
	.macro ldp1 reg1, reg2, ptr, val
	ldp	\reg1, \reg2, [\ptr], \val
	.endm
	.macro stp1 reg1, reg2, ptr, val
	stp	\reg1, \reg2, [\ptr], \val
	.endm

#include "copy_template.S"

	.text
/* x0 destination, x1 source, x2 count; returns the destination. */
SYM_FUNC_START(__pi_memcpy)
SYM_FUNC_START(__memcpy)
SYM_FUNC_START_WEAK(memcpy)
	copy_template
	ret
SYM_FUNC_END(memcpy)
SYM_FUNC_END(__memcpy)
SYM_FUNC_END(__pi_memcpy)
