/*
 * A routine for the stub's soft-restart call: it runs at EL2 with the MMU
 * off, adds one to its first argument and returns straight to the EL1
 * caller of the hypercall.
 */
#include <asm/assembler.h>

	.section ".idmap.text", "ax"
SYM_FUNC_START(hyp_stub_probe)
	add	x0, x0, #1
	eret
SYM_FUNC_END(hyp_stub_probe)
