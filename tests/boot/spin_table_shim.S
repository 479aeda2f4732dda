/*
 * A boot loader that holds the secondary CPUs in a spin table: it starts
 * CPUs 1 .. NR_CPUS-1 through PSCI on a parking loop, each waiting for a
 * non-zero address in its 8-byte slot at RELEASE_ADDR + 8 x its number,
 * then enters the image at IMAGE_ADDR with x0 (the device tree) passed
 * through. A CPU that the machine starts here itself goes straight to
 * its slot. The runner's device tree names the slots in "cpu-release-addr".
 */
	.text
	.globl	_start
_start:
	mrs	x5, mpidr_el1
	and	x5, x5, #0xff
	cbz	x5, 0f
	mov	x0, x5
	b	park
0:	mov	x19, x0
	mov	x20, #1
1:	cmp	x20, #NR_CPUS
	b.hs	2f
	movz	x0, #0xc400, lsl #16
	movk	x0, #0x0003			// CPU_ON, 64-bit
	mov	x1, x20				// target MPIDR
	adr	x2, park
	mov	x3, x20				// its x0: the slot number
	hvc	#0
	add	x20, x20, #1
	b	1b
2:	mov	x0, x19
	mov	x1, xzr
	mov	x2, xzr
	mov	x3, xzr
	movz	x4, #(IMAGE_ADDR >> 16), lsl #16
	br	x4

/* Caches are off here: the slot is read from memory each time. */
park:
	movz	x1, #(RELEASE_ADDR >> 16), lsl #16
	movk	x1, #(RELEASE_ADDR & 0xffff)
	add	x1, x1, x0, lsl #3
3:	wfe
	ldr	x2, [x1]
	cbz	x2, 3b
	br	x2
