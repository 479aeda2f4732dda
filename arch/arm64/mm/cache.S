/*
 * Cache maintenance by virtual address range. Line sizes come from this
 * CPU's CTR_EL0, not from the sanitised system-wide value a system with
 * "Mismatched cache type" (ARM64_WORKAROUND_MISMATCHED_CTR) would need;
 * the IDC/DIC and clean-cache variants are patched in by the alternatives.
 */
#include <asm/alternative-macros.h>
#include <asm/assembler.h>
#include <asm/cacheflush.h>
#include <asm/extable.h>
#include <uapi/tovek/errno.h>

	/* Smallest instruction-cache line size in bytes, from CTR_EL0.IminLine. */
	.macro icache_line_size, reg, tmp
	mrs	\tmp, ctr_el0
	and	\tmp, \tmp, #0xf
	mov	\reg, #4
	lsl	\reg, \reg, \tmp
	.endm

	/* One maintenance instruction, with an exception-table entry when \fixup is given. */
	.macro cache_insn, fixup, insn:vararg
	.ifnb	\fixup
8880:	\insn
	_asm_extable 8880b, \fixup
	.else
	\insn
	.endif
	.endm

	/*
	 * \insn (naming \start) on every line of [\start, \end), with the line
	 * size from \line_size; nothing for an empty range, so an invalidation
	 * never touches a line it was not given. Clobbers \start, \tmp1, \tmp2.
	 */
	.macro cache_lines, line_size, start, end, tmp1, tmp2, fixup, insn:vararg
	cmp	\start, \end
	b.hs	.Lcl_done\@
	\line_size \tmp1, \tmp2
	sub	\tmp2, \tmp1, #1
	bic	\start, \start, \tmp2
.Lcl_loop\@:
	cache_insn \fixup, \insn
	add	\start, \start, \tmp1
	cmp	\start, \end
	b.lo	.Lcl_loop\@
.Lcl_done\@:
	.endm

	/* "dc \op" on every line of [\start, \end). */
	.macro dcache_lines, op, start, end, tmp1, tmp2, fixup
	.ifc	\op, cvap
	// dc cvap, by its encoding
	cache_lines dcache_line_size, \start, \end, \tmp1, \tmp2, \fixup, sys #3, c7, c12, #1, \start
	.else
	cache_lines dcache_line_size, \start, \end, \tmp1, \tmp2, \fixup, dc \op, \start
	.endif
	.endm

	/* A clean by address, or clean and invalidate on CPUs with the erratum. */
	.macro dcache_clean_lines, op, start, end, tmp1, tmp2, fixup
alternative_if ARM64_WORKAROUND_CLEAN_CACHE
	b	.Ldc_civac\@
alternative_else_nop_endif
	dcache_lines \op, \start, \end, \tmp1, \tmp2, \fixup
	b	.Ldc_end\@
.Ldc_civac\@:
	dcache_lines civac, \start, \end, \tmp1, \tmp2, \fixup
.Ldc_end\@:
	.endm

	/* "ic ivau" on every line of [\start, \end). */
	.macro icache_lines, start, end, tmp1, tmp2, fixup
	cache_lines icache_line_size, \start, \end, \tmp1, \tmp2, \fixup, ic ivau, \start
	.endm

	.text
/*
 * __flush_icache_range(start, end), also __flush_cache_user_range: make
 * the I-cache coherent with the D-cache over [start, end). May be given
 * user addresses: returns 0, or -EFAULT when one faults.
 */
SYM_FUNC_START(__flush_icache_range)
alternative_if ARM64_FEAT_CACHE_IDC
	b	1f
alternative_else_nop_endif
	mov	x5, x0
	dcache_clean_lines cvau, x5, x1, x2, x3, .Lflush_icache_fault
	dsb	ish
	b	2f
1:	dsb	ishst
2:
alternative_if ARM64_FEAT_CACHE_DIC
	b	3f
alternative_else_nop_endif
	icache_lines x0, x1, x2, x3, .Lflush_icache_fault
	dsb	ish
3:	isb
	mov	x0, #0
	ret
.Lflush_icache_fault:
	mov	x0, #-EFAULT
	ret
SYM_FUNC_END(__flush_icache_range)
SYM_FUNC_ALIAS(__flush_cache_user_range, __flush_icache_range)

/* invalidate_icache_range(start, end): 0, or -EFAULT when an address faults. */
SYM_FUNC_START(invalidate_icache_range)
alternative_if ARM64_FEAT_CACHE_DIC
	b	1f
alternative_else_nop_endif
	icache_lines x0, x1, x2, x3, .Linval_icache_fault
	dsb	ish
	isb
1:	mov	x0, #0
	ret
.Linval_icache_fault:
	mov	x0, #-EFAULT
	ret
SYM_FUNC_END(invalidate_icache_range)

/* __flush_dcache_area(addr, size), also __dma_flush_area: clean and invalidate to PoC. */
SYM_FUNC_START(__flush_dcache_area)
	add	x1, x0, x1
	dcache_lines civac, x0, x1, x2, x3
	dsb	sy
	ret
SYM_FUNC_END(__flush_dcache_area)
SYM_FUNC_ALIAS(__dma_flush_area, __flush_dcache_area)

/* __clean_dcache_area_pou(addr, size): clean to the point of unification. */
SYM_FUNC_START(__clean_dcache_area_pou)
alternative_if_not ARM64_FEAT_CACHE_IDC
	b	1f
alternative_else_nop_endif
	dsb	ishst
	ret
1:	add	x1, x0, x1
	dcache_clean_lines cvau, x0, x1, x2, x3
	dsb	ish
	ret
SYM_FUNC_END(__clean_dcache_area_pou)

/* __clean_dcache_area_poc(addr, size): memory holds what the cache does. */
SYM_FUNC_START(__clean_dcache_area_poc)
	add	x1, x0, x1
	dcache_clean_lines cvac, x0, x1, x2, x3
	dsb	sy
	ret
SYM_FUNC_END(__clean_dcache_area_poc)

/* __clean_dcache_area_pop(addr, size): to persistence, or to PoC without DC CVAP. */
SYM_FUNC_START(__clean_dcache_area_pop)
alternative_if_not ARM64_FEAT_DCPOP
	b	__clean_dcache_area_poc
alternative_else_nop_endif
	add	x1, x0, x1
	dcache_lines cvap, x0, x1, x2, x3
	dsb	sy
	ret
SYM_FUNC_END(__clean_dcache_area_pop)

/*
 * __inval_dcache_area(addr, size): invalidate to PoC. A line the range
 * covers only in part also holds bytes outside it, so those two lines are
 * cleaned and invalidated instead of discarded.
 */
SYM_FUNC_START(__inval_dcache_area)
	add	x1, x0, x1
	cmp	x0, x1
	b.hs	4f
	dcache_line_size x2, x3
	sub	x3, x2, #1
	tst	x1, x3
	bic	x1, x1, x3
	b.eq	1f
	dc	civac, x1
1:	tst	x0, x3
	bic	x0, x0, x3
	b.eq	2f
	dc	civac, x0
	add	x0, x0, x2
2:	cmp	x0, x1
	b.hs	3f
	dc	ivac, x0
	add	x0, x0, x2
	b	2b
3:	dsb	sy
4:	ret
SYM_FUNC_END(__inval_dcache_area)

/* __dma_map_area(addr, size, dir): before the device reads or writes the buffer. */
SYM_FUNC_START(__dma_map_area)
	cmp	w2, #CACHE_DMA_FROM_DEVICE
	b.eq	__inval_dcache_area
	b	__clean_dcache_area_poc
SYM_FUNC_END(__dma_map_area)

/* __dma_unmap_area(addr, size, dir): after the device is done with the buffer. */
SYM_FUNC_START(__dma_unmap_area)
	cmp	w2, #CACHE_DMA_TO_DEVICE
	b.ne	__inval_dcache_area
	ret
SYM_FUNC_END(__dma_unmap_area)
