/* Assembly helpers for code that runs before and after relocation. */
#pragma once

#ifndef __ASSEMBLY__
#error "assembler.h is for assembly sources only"
#endif

#include <asm/pgtable-hwdef.h>

#define SYM_FUNC_START(name) \
	.globl name; .type name, %function; .balign 4; name:
/* A weak definition: a stronger one elsewhere (or an instrumented build) wins. */
#define SYM_FUNC_START_WEAK(name) \
	.weak name; .type name, %function; .balign 4; name:
#define SYM_FUNC_START_LOCAL(name) \
	.type name, %function; .balign 4; name:
#define SYM_FUNC_END(name) .size name, . - name
/* A second name for a function just ended; the weak form may be overridden. */
#define SYM_FUNC_ALIAS(alias, name) \
	.globl alias; .type alias, %function; .set alias, name; .size alias, . - name
#define SYM_FUNC_ALIAS_WEAK(alias, name) \
	.weak alias; .type alias, %function; .set alias, name; .size alias, . - name
#define SYM_CODE_START(name) .globl name; .balign 4; name:
#define SYM_CODE_START_LOCAL(name) .balign 4; name:
#define SYM_CODE_END(name)
#define SYM_DATA_START(name) .globl name; .type name, %object; name:
#define SYM_DATA_END(name) .size name, . - name

/* PC-relative address of a symbol: valid at any load address, MMU on or off. */
	.macro adr_l, dst, sym
	adrp	\dst, \sym
	add	\dst, \dst, :lo12:\sym
	.endm

	.macro ldr_l, dst, sym, tmp=
	.ifb	\tmp
	adrp	\dst, \sym
	ldr	\dst, [\dst, :lo12:\sym]
	.else
	adrp	\tmp, \sym
	ldr	\dst, [\tmp, :lo12:\sym]
	.endif
	.endm

	.macro str_l, src, sym, tmp
	adrp	\tmp, \sym
	str	\src, [\tmp, :lo12:\sym]
	.endm

	/* Load a 64-bit constant without a literal pool. */
	.macro mov_q, reg, val
	movz	\reg, :abs_g3:\val
	movk	\reg, :abs_g2_nc:\val
	movk	\reg, :abs_g1_nc:\val
	movk	\reg, :abs_g0_nc:\val
	.endm

	/* Physical address as a descriptor: PA[51:48] move to bits 15:12. */
	.macro phys_to_pte, pte, phys
	orr	\pte, \phys, \phys, lsr #36
	and	\pte, \pte, #PTE_ADDR_MASK_52
	.endm

	/* Physical address as a TTBR value: PA[51:48] move to bits 5:2. */
	.macro phys_to_ttbr, ttbr, phys
	orr	\ttbr, \phys, \phys, lsr #46
	and	\ttbr, \ttbr, #TTBR_BADDR_MASK_52
	.endm

	/* Smallest data-cache line size in bytes, from CTR_EL0.DminLine. */
	.macro dcache_line_size, reg, tmp
	mrs	\tmp, ctr_el0
	ubfx	\tmp, \tmp, #16, #4
	mov	\reg, #4
	lsl	\reg, \reg, \tmp
	.endm

	/*
	 * Apply "dc op" to every line of [start, end), then wait for it.
	 * Clobbers start, tmp1, tmp2.
	 */
	.macro dcache_by_line_op, op, start, end, tmp1, tmp2
	dcache_line_size \tmp1, \tmp2
	sub	\tmp2, \tmp1, #1
	bic	\start, \start, \tmp2
.Ldc_loop\@:
	dc	\op, \start
	add	\start, \start, \tmp1
	cmp	\start, \end
	b.lo	.Ldc_loop\@
	dsb	sy
	.endm

	/*
	 * Invalidate to the point of coherency: after writes made with the MMU
	 * off, so no stale line can later be written back over them.
	 */
	.macro dcache_inval_poc, start, end, tmp1, tmp2
	dcache_by_line_op ivac, \start, \end, \tmp1, \tmp2
	.endm

	/* Clean to the point of coherency: memory holds what the cache does. */
	.macro dcache_clean_poc, start, end, tmp1, tmp2
	dcache_by_line_op cvac, \start, \end, \tmp1, \tmp2
	.endm

	/*
	 * Address and value of this CPU's copy of a per-CPU variable.
	 * PENDING(kvm): TPIDR_EL2 at EL2 with VHE, patched in on
	 * ARM64_FEAT_VHE. TPIDR_EL1 serves at EL2 as long as no guest's EL1
	 * state is loaded into it, and only KVM would load one.
	 */
	.macro adr_this_cpu, dst, sym, tmp
	adrp	\tmp, \sym
	add	\dst, \tmp, #:lo12:\sym
	mrs	\tmp, tpidr_el1
	add	\dst, \dst, \tmp
	.endm

	.macro ldr_this_cpu, dst, sym, tmp
	adr_l	\dst, \sym
	mrs	\tmp, tpidr_el1
	ldr	\dst, [\dst, \tmp]
	.endm
