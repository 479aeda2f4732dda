/*
 * copy_page: one 64 KB page with non-temporal pair stores: a copied page
 * is rarely read again soon, so it should not push other data out of the
 * caches. The stores of one 128-byte step overlap the loads of the next.
 * CPUs that do not prefetch on their own ("Software prefetching using
 * PRFM") get the source streamed in three steps ahead.
 */
#include <asm/alternative-macros.h>
#include <asm/assembler.h>
#include <asm/memory.h>

	.text
/* x0 destination page, x1 source page, both page aligned. */
SYM_FUNC_START(copy_page)
alternative_if ARM64_FEAT_NO_HW_PREFETCH
	prfm	pldl1strm, [x1, #128]
	prfm	pldl1strm, [x1, #256]
	prfm	pldl1strm, [x1, #384]
alternative_else_nop_endif

	ldp	x2, x3, [x1]
	ldp	x4, x5, [x1, #16]
	ldp	x6, x7, [x1, #32]
	ldp	x8, x9, [x1, #48]
	ldp	x10, x11, [x1, #64]
	ldp	x12, x13, [x1, #80]
	ldp	x14, x15, [x1, #96]
	ldp	x16, x17, [x1, #112]
	add	x1, x1, #128
1:
alternative_if ARM64_FEAT_NO_HW_PREFETCH
	prfm	pldl1strm, [x1, #384]
alternative_else_nop_endif
	stnp	x2, x3, [x0]
	ldp	x2, x3, [x1]
	stnp	x4, x5, [x0, #16]
	ldp	x4, x5, [x1, #16]
	stnp	x6, x7, [x0, #32]
	ldp	x6, x7, [x1, #32]
	stnp	x8, x9, [x0, #48]
	ldp	x8, x9, [x1, #48]
	stnp	x10, x11, [x0, #64]
	ldp	x10, x11, [x1, #64]
	stnp	x12, x13, [x0, #80]
	ldp	x12, x13, [x1, #80]
	stnp	x14, x15, [x0, #96]
	ldp	x14, x15, [x1, #96]
	stnp	x16, x17, [x0, #112]
	ldp	x16, x17, [x1, #112]
	add	x0, x0, #128
	add	x1, x1, #128
	tst	x1, #(PAGE_SIZE - 1)		// the last 128 bytes are loaded
	b.ne	1b

	stnp	x2, x3, [x0]
	stnp	x4, x5, [x0, #16]
	stnp	x6, x7, [x0, #32]
	stnp	x8, x9, [x0, #48]
	stnp	x10, x11, [x0, #64]
	stnp	x12, x13, [x0, #80]
	stnp	x14, x15, [x0, #96]
	stnp	x16, x17, [x0, #112]
	ret
SYM_FUNC_END(copy_page)
