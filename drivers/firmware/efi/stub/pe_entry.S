/*
 * The PE/COFF entry point that UEFI firmware calls with the image handle
 * and the system table. The stub places and copies the kernel and builds
 * its device tree; this code then turns the MMU and data cache off and
 * enters the copy at stext as a plain boot loader would.
 */
#include <asm/assembler.h>

#define EFI_LOAD_ERROR 0x8000000000000001
#define SCTLR_M (1 << 0)
#define SCTLR_C (1 << 2)

	.text
SYM_CODE_START(pe_boot_entry)
	stp	x29, x30, [sp, #-32]!
	mov	x29, sp
	adr_l	x8, _text		// where the firmware loaded the image
	str	x8, [sp, #16]
	add	x2, sp, #16
	bl	efi_stub_main		// (handle, system table, &image address)
	cmn	x0, #1
	b.eq	.Lfail

	mov	x20, x0			// the new device tree
	ldr	x19, [sp, #16]		// the image copy
	adr_l	x1, stext
	adr_l	x2, _text
	sub	x1, x1, x2
	add	x21, x19, x1		// its stext

	// The copy must reach memory before it runs with caches off.
	mov	x0, x19
	adr_l	x1, _edata
	sub	x1, x1, x2
	bl	__flush_dcache_area
	ic	ialluis
	dsb	ish
	isb

	// So must the rest of this code, which runs on after the switch.
	adr	x0, .Lcaches_off
	adr	x1, .Lentry_end
	sub	x1, x1, x0
	bl	__flush_dcache_area

.Lcaches_off:
	mrs	x0, CurrentEL
	cmp	x0, #(2 << 2)
	b.ne	1f
	mrs	x0, sctlr_el2
	bic	x0, x0, #SCTLR_M
	bic	x0, x0, #SCTLR_C
	isb
	msr	sctlr_el2, x0
	isb
	b	2f
1:	mrs	x0, sctlr_el1
	bic	x0, x0, #SCTLR_M
	bic	x0, x0, #SCTLR_C
	isb
	msr	sctlr_el1, x0
	isb
2:	mov	x0, x20
	mov	x1, xzr
	mov	x2, xzr
	mov	x3, xzr
	br	x21

.Lfail:
	mov_q	x0, EFI_LOAD_ERROR
	ldp	x29, x30, [sp], #32
	ret
.Lentry_end:
SYM_CODE_END(pe_boot_entry)
