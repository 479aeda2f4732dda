/*
 * The forward copy shared by memcpy and the user copies. The including
 * file picks its access macros with copy_accessors (below) and supplies
 * the exit that follows .Lcopy_done (the user copies take theirs from
 * user_copy_routine). memmove's backward copy, the mirror image, uses
 * the register names.
 *
 * Only the destination cursor `dst` tells a fix-up how far the copy got:
 * every store advances it by exactly what it wrote, and a fault leaves
 * it pointing at the first byte not written.
 *
 * In: x0 destination, x1 source, x2 count. x0 is left untouched.
 *
 * The body is a macro so that this file assembles to nothing on its own.
 */

dstin	.req	x0
src	.req	x1
count	.req	x2
tmp1	.req	x3
tmp1w	.req	w3
tmp2	.req	x4
tmp2w	.req	w4
dst	.req	x6
A_l	.req	x7
A_h	.req	x8
B_l	.req	x9
B_h	.req	x10
C_l	.req	x11
C_h	.req	x12
D_l	.req	x13
D_h	.req	x14

/*
 * One post-indexed access of the template. \kind "user": repaired at
 * .Lcopy_fixup when it faults (user_ldst/user_ldp, from asm/uaccess.h);
 * "kernel": a plain access, where a fault is an oops.
 */
	.macro copy_access kind, insn, reg, ptr, val
	.ifc \kind, user
	user_ldst .Lcopy_fixup, \insn, \reg, \ptr, \val
	.else
	.ifnc \kind, kernel
	.error "copy_access: the kind is user or kernel"
	.endif
	\insn	\reg, [\ptr], \val
	.endif
	.endm

	.macro copy_access_pair kind, insn, reg1, reg2, ptr, val
	.ifc \kind, user
	user_ldp .Lcopy_fixup, \insn, \reg1, \reg2, \ptr, \val
	.else
	.ifnc \kind, kernel
	.error "copy_access_pair: the kind is user or kernel"
	.endif
	\insn	\reg1, \reg2, [\ptr], \val
	.endif
	.endm

/*
 * The access macros the template runs on: ldrb1/strb1, ldrh1/strh1,
 * ldr1/str1, ldp1/stp1, post-indexed by the given amount, the loads of
 * the \loads kind and the stores of the \stores kind.
 */
	.macro copy_accessors loads, stores
	.macro ldrb1 reg, ptr, val
	copy_access \loads, ldrb, \reg, \ptr, \val
	.endm
	.macro strb1 reg, ptr, val
	copy_access \stores, strb, \reg, \ptr, \val
	.endm
	.macro ldrh1 reg, ptr, val
	copy_access \loads, ldrh, \reg, \ptr, \val
	.endm
	.macro strh1 reg, ptr, val
	copy_access \stores, strh, \reg, \ptr, \val
	.endm
	.macro ldr1 reg, ptr, val
	copy_access \loads, ldr, \reg, \ptr, \val
	.endm
	.macro str1 reg, ptr, val
	copy_access \stores, str, \reg, \ptr, \val
	.endm
	.macro ldp1 reg1, reg2, ptr, val
	copy_access_pair \loads, ldp, \reg1, \reg2, \ptr, \val
	.endm
	.macro stp1 reg1, reg2, ptr, val
	copy_access_pair \stores, stp, \reg1, \reg2, \ptr, \val
	.endm
	.endm

	.macro copy_template
	mov	dst, dstin
	cmp	count, #16
	b.lo	.Lcopy_tiny

	// Align the source to 16 bytes; the destination may stay unaligned.
	neg	tmp2, src
	ands	tmp2, tmp2, #15
	b.eq	.Lcopy_aligned
	sub	count, count, tmp2
	tbz	tmp2, #0, 1f
	ldrb1	tmp1w, src, #1
	strb1	tmp1w, dst, #1
1:	tbz	tmp2, #1, 2f
	ldrh1	tmp1w, src, #2
	strh1	tmp1w, dst, #2
2:	tbz	tmp2, #2, 3f
	ldr1	tmp1w, src, #4
	str1	tmp1w, dst, #4
3:	tbz	tmp2, #3, .Lcopy_aligned
	ldr1	tmp1, src, #8
	str1	tmp1, dst, #8

.Lcopy_aligned:
	cmp	count, #64
	b.hs	.Lcopy_ge64

	// Below 64 bytes: only bits 5..0 of count matter from here on.
.Lcopy_tail63:
	ands	tmp1, count, #0x30
	b.eq	.Lcopy_tiny
	cmp	tmp1w, #0x20
	b.eq	1f
	b.lo	2f
	ldp1	A_l, A_h, src, #16
	stp1	A_l, A_h, dst, #16
1:	ldp1	A_l, A_h, src, #16
	stp1	A_l, A_h, dst, #16
2:	ldp1	A_l, A_h, src, #16
	stp1	A_l, A_h, dst, #16

	// Below 16 bytes: bits 3..0 of count.
.Lcopy_tiny:
	tbz	count, #3, 1f
	ldr1	tmp1, src, #8
	str1	tmp1, dst, #8
1:	tbz	count, #2, 2f
	ldr1	tmp1w, src, #4
	str1	tmp1w, dst, #4
2:	tbz	count, #1, 3f
	ldrh1	tmp1w, src, #2
	strh1	tmp1w, dst, #2
3:	tbz	count, #0, .Lcopy_done
	ldrb1	tmp1w, src, #1
	strb1	tmp1w, dst, #1
	b	.Lcopy_done

.Lcopy_ge64:
	subs	count, count, #128
	b.hs	.Lcopy_ge128
	// 64 to 127 bytes. count is now negative but keeps bits 5..0.
	ldp1	A_l, A_h, src, #16
	stp1	A_l, A_h, dst, #16
	ldp1	B_l, B_h, src, #16
	stp1	B_l, B_h, dst, #16
	ldp1	C_l, C_h, src, #16
	stp1	C_l, C_h, dst, #16
	ldp1	D_l, D_h, src, #16
	stp1	D_l, D_h, dst, #16
	tst	count, #0x3f
	b.ne	.Lcopy_tail63
	b	.Lcopy_done

	/*
	 * 128 bytes or more: the stores of one block overlap the loads of
	 * the next. count + 64 is what is still to be loaded.
	 */
.Lcopy_ge128:
	ldp1	A_l, A_h, src, #16
	ldp1	B_l, B_h, src, #16
	ldp1	C_l, C_h, src, #16
	ldp1	D_l, D_h, src, #16
	.p2align 6
.Lcopy_loop64:
	stp1	A_l, A_h, dst, #16
	ldp1	A_l, A_h, src, #16
	stp1	B_l, B_h, dst, #16
	ldp1	B_l, B_h, src, #16
	stp1	C_l, C_h, dst, #16
	ldp1	C_l, C_h, src, #16
	stp1	D_l, D_h, dst, #16
	ldp1	D_l, D_h, src, #16
	subs	count, count, #64
	b.ge	.Lcopy_loop64
	stp1	A_l, A_h, dst, #16
	stp1	B_l, B_h, dst, #16
	stp1	C_l, C_h, dst, #16
	stp1	D_l, D_h, dst, #16
	tst	count, #0x3f
	b.ne	.Lcopy_tail63

.Lcopy_done:
	.endm

/*
 * A user copy: the template between its entry and its exits. Returns 0,
 * or after a faulting user access (whose fix-up the including file's
 * access macros name .Lcopy_fixup) the destination bytes not yet
 * written, end - dst.
 */
end	.req	x15

	.macro user_copy_routine name
SYM_FUNC_START(\name)
	add	end, dstin, count
	copy_template
	mov	x0, #0
	ret

.Lcopy_fixup:
	sub	x0, end, dst
	ret
SYM_FUNC_END(\name)
	.endm
