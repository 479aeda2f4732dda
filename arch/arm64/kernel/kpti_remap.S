/*
 * Turning the kernel's global mappings into non-global ones in place, for
 * page-table isolation switched on after boot. The whole system takes
 * part: every CPU but 0 parks with TTBR1 on an empty table, CPU 0 turns
 * its MMU off and rewrites swapper_pg_dir, so no CPU can walk (or hold in
 * its TLB) an entry while it changes.
 *
 * Runs from the identity map, without a stack.
 */
#include <asm/assembler.h>
#include <asm/pgtable-hwdef.h>

#define SCTLR_ELx_M 1

	.section ".idmap.text", "ax"

	/*
	 * Load an entry; skip it when invalid or already non-global (on a
	 * table entry bit 11 is ignored by the walker and marks "visited").
	 * The clean first: with the MMU off the load bypasses the caches.
	 */
	.macro kpti_get_ent, cur, ent, skip
	dc	cvac, \cur
	dmb	sy
	ldr	\ent, [\cur]
	tbz	\ent, #0, \skip
	tbnz	\ent, #11, \skip
	.endm

	/* Same bit for blocks, pages and (as the mark) tables. */
	.macro kpti_put_ent_ng, cur, ent
	orr	\ent, \ent, #PTE_NG
	str	\ent, [\cur]
	dmb	sy
	dc	civac, \cur
	.endm

	/*
	 * The next-level table of a 64 KB-granule descriptor: bits 47:16 are
	 * address bits 47:16, bits 15:12 are address bits 51:48. Plus the
	 * offset at which this walk sees physical memory (x1).
	 */
	.macro kpti_table_addr, dst, ent
	ubfiz	\dst, \ent, #(48 - 16 - 12), #16
	bfxil	\dst, \ent, #16, #32
	lsl	\dst, \dst, #16
	add	\dst, \dst, x1
	.endm

/*
 * __kpti_mark_ng(x0 = top-level table, x1 = offset of tables from their
 * physical addresses): set nG on every valid block and page, and mark
 * every table entry once its table is done, so a shared table is walked
 * once per entry that has not been marked yet. Three levels: 64, 8192
 * and 8192 entries.
 * Uses x0-x7, x9 and x10 only: the caller keeps its state in x8, x11
 * and x13-x17.
 */
SYM_FUNC_START(__kpti_mark_ng)
	add	x2, x0, #(PTRS_PER_PGD * 8)
.Ldo_pgd:
	kpti_get_ent x0, x3, .Lskip_pgd
	tbnz	x3, #1, .Lwalk_pmds
.Lnext_pgd:
	kpti_put_ent_ng x0, x3
.Lskip_pgd:
	add	x0, x0, #8
	cmp	x0, x2
	b.ne	.Ldo_pgd
	ret

.Lwalk_pmds:
	kpti_table_addr x4, x3
	add	x5, x4, #(PTRS_PER_PMD * 8)
.Ldo_pmd:
	kpti_get_ent x4, x6, .Lskip_pmd
	tbnz	x6, #1, .Lwalk_ptes
.Lnext_pmd:
	kpti_put_ent_ng x4, x6
.Lskip_pmd:
	add	x4, x4, #8
	cmp	x4, x5
	b.ne	.Ldo_pmd
	b	.Lnext_pgd

.Lwalk_ptes:
	kpti_table_addr x7, x6
	add	x9, x7, #(PTRS_PER_PTE * 8)
.Ldo_pte:
	kpti_get_ent x7, x10, .Lskip_pte
	kpti_put_ent_ng x7, x10
.Lskip_pte:
	add	x7, x7, #8
	cmp	x7, x9
	b.ne	.Ldo_pte
	b	.Lnext_pmd
SYM_FUNC_END(__kpti_mark_ng)

/*
 * idmap_kpti_install_ng_mappings(w0 = cpu, w1 = number of online CPUs,
 * x2 = physical address of swapper_pg_dir), at its physical address with
 * interrupts masked. The flag counts the CPUs that have parked (CPU 0 is
 * the initial 1); CPU 0 releases them by storing 0.
 */
SYM_FUNC_START(idmap_kpti_install_ng_mappings)
	adr	x8, __idmap_kpti_flag
	cbnz	w0, .Lsecondary

	// CPU 0: wait for everyone, then walk with the MMU off.
	sevl
1:	wfe
	ldaxr	w13, [x8]
	eor	w13, w13, w1
	cbnz	w13, 1b

	isb
	mrs	x11, sctlr_el1
	bic	x13, x11, #SCTLR_ELx_M
	msr	sctlr_el1, x13
	isb

	mov	x15, x30
	mov	x0, x2
	mov	x1, #0
	bl	__kpti_mark_ng
	mov	x30, x15

	dsb	sy
	tlbi	vmalle1is
	dsb	ish
	isb
	msr	sctlr_el1, x11
	isb
	ic	iallu
	dsb	nsh
	isb

	str	wzr, [x8]
	ret

.Lsecondary:
	// Off the kernel's tables, with nothing of them left in the TLB.
	mrs	x16, ttbr1_el1
	adrp	x17, empty_zero_page
	phys_to_ttbr x17, x17
	msr	ttbr1_el1, x17
	isb
	tlbi	vmalle1
	dsb	nsh
	isb

1:	ldxr	w13, [x8]
	add	w13, w13, #1
	stxr	w14, w13, [x8]
	cbnz	w14, 1b

	sevl
2:	wfe
	ldxr	w13, [x8]
	cbnz	w13, 2b

	msr	ttbr1_el1, x16
	isb
	ret
SYM_FUNC_END(idmap_kpti_install_ng_mappings)

	.balign	4
SYM_DATA_START(__idmap_kpti_flag)
	.long	1
SYM_DATA_END(__idmap_kpti_flag)
