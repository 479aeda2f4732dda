/*
 * clear_page: one 64 KB page, a whole cache block at a time with DC ZVA.
 * Where the CPU (or a hypervisor) prohibits DC ZVA, plain pair stores do
 * the work instead of trapping.
 */
#include <asm/assembler.h>
#include <asm/memory.h>

	.text
/* x0 page, page aligned. */
SYM_FUNC_START(clear_page)
	mrs	x1, dczid_el0
	tbnz	w1, #4, 2f			// DC ZVA prohibited
	and	w1, w1, #15
	mov	x2, #4
	lsl	x1, x2, x1			// block size in bytes
1:	dc	zva, x0
	add	x0, x0, x1
	tst	x0, #(PAGE_SIZE - 1)
	b.ne	1b
	ret

2:	stp	xzr, xzr, [x0]
	stp	xzr, xzr, [x0, #16]
	stp	xzr, xzr, [x0, #32]
	stp	xzr, xzr, [x0, #48]
	add	x0, x0, #64
	tst	x0, #(PAGE_SIZE - 1)
	b.ne	2b
	ret
SYM_FUNC_END(clear_page)
