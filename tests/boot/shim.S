/*
 * A boot loader that breaks the boot protocol on purpose: it enters the
 * image with x1-x3 non-zero. x0 (the device tree) passes through.
 */
	.text
	.globl	_start
_start:
	mov	x1, #1
	mov	x2, #2
	mov	x3, #3
	movz	x4, #0x4020, lsl #16	// where the runner loads the image
	br	x4
