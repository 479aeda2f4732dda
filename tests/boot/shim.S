/*
 * A minimal boot loader: it enters the image at IMAGE_ADDR, where the
 * runner loaded it. With BREAK_PROTOCOL it sets x1-x3 non-zero on purpose.
 * x0 (the device tree) passes through.
 */
	.text
	.globl	_start
_start:
#ifdef BREAK_PROTOCOL
	mov	x1, #1
	mov	x2, #2
	mov	x3, #3
#else
	mov	x1, xzr
	mov	x2, xzr
	mov	x3, xzr
#endif
	movz	x4, #(IMAGE_ADDR >> 16), lsl #16
	br	x4
