/*
 * Exception entry and exit: the vector table, the stubs that save the
 * interrupted context as a pt_regs frame, the kernel stack overflow check
 * done inside the vector itself, the return paths to the kernel and to
 * user mode (with the loop over pending work), and the branch-history
 * mitigation variants of the table.
 *
 * Nothing here may touch a general-purpose register before it is saved,
 * and the vectors have no usable stack until the frame exists.
 *
 * The mitigation steps (the store-bypass firmware call, the branch-history
 * loop count, the firmware conduit, the barriers after and before ERET)
 * are written in by boot-time patching once the system's needs are known.
 *
 * With GIC priority masking every entry saves ICC_PMR_EL1 in pmr_save and
 * sets it to 0xf0 (PSTATE.I is what masks now); every exit writes the
 * saved value back.
 *
 * PENDING(kvm): the per-CPU offset in TPIDR_EL2 with VHE is in its
 * "feature absent" form (TPIDR_EL1; see adr_this_cpu).
 * PENDING(kpti): so is the KPTI exit.
 * PENDING(kpti): the KPTI trampoline vectors (tramp_vectors) need the trampoline
 * alias in the kernel page tables.
 */
#include <asm/alternative-macros.h>
#include <asm/arch_gicv3.h>
#include <asm/assembler.h>
#include <asm/asm-bug.h>
#include <asm/irqflags.h>
#include <asm/memory.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <asm/sysreg.h>
#include <asm/thread_info.h>

/* The task's thread_info is at offset 0 of task_struct. */
#define TSK_TI_FLAGS TI_FLAGS
#define TSK_TI_ADDR_LIMIT TI_ADDR_LIMIT

#define SMCCC_ARCH_WORKAROUND_2 0x80007fff
#define SMCCC_ARCH_WORKAROUND_3 0x80003fff

	tsk	.req	x28		// the current task in the stubs

	/* The DAIFSet immediate: D, A, I and F in bits 3 to 0; all masked. */
	.macro disable_daif
	msr	daifset, #0xf
	.endm

	/* With priority masking: PSTATE.I masks, and PMR says so (0xf0). */
	.macro pmr_mark_psr_i, tmp
alternative_if ARM64_FEAT_IRQ_PRIO_MASKING
	mov	\tmp, #(GIC_PRIO_IRQON | GIC_PRIO_PSR_I_SET)
	msr	SYS_ICC_PMR_EL1, \tmp
alternative_else_nop_endif
	.endm

	/*
	 * With priority masking: the interrupted context's PMR again. With
	 * the priority-mask hint on, the redistributor may act on a stale
	 * value unless a barrier follows the write.
	 */
	.macro pmr_restore, tmp1, tmp2
alternative_if ARM64_FEAT_IRQ_PRIO_MASKING
	ldr	\tmp1, [sp, #S_PMR_SAVE]
	msr	SYS_ICC_PMR_EL1, \tmp1
	mrs	\tmp2, SYS_ICC_CTLR_EL1
	tbz	\tmp2, #ICC_CTLR_EL1_PMHE_SHIFT, .Lpmr_synced\@
	dsb	sy
.Lpmr_synced\@:
alternative_else_nop_endif
	.endm

	/* Speculation barrier after ERET: no instruction after it may run. */
	.macro sb_after_eret
alternative_if ARM64_FEAT_SB
	.inst	0xd50330ff			// sb, which -march=armv8-a does not name
	nop
alternative_else
	dsb	nsh
	isb
alternative_endif
	.endm

	.macro clear_gp_regs
	.irp	n,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29
	mov	x\n, xzr
	.endr
	.endm

	/* The firmware call instruction: SMC or HVC, or a NOP with no firmware. */
	.macro smccc_conduit_insn
alternative_cb arm64_update_smccc_conduit
	nop
alternative_cb_end
	.endm

	/*
	 * The speculative-store-bypass firmware call. Boot-time patching
	 * removes the branch over it when the mitigation follows each task's
	 * choice, and writes the conduit instruction in place of the NOP.
	 * Clobbers x0-x3 and \tmp1, \tmp2 (entry: registers already saved).
	 */
	.macro apply_ssbd, state, tmp1, tmp2
alternative_cb arm64_enable_wa2_handling
	b	.Lssbd_skip\@
alternative_cb_end
	ldr_this_cpu \tmp2, arm64_ssbd_callback_required, \tmp1
	cbz	\tmp2, .Lssbd_skip\@
	ldr	\tmp2, [tsk, #TSK_TI_FLAGS]
	tbnz	\tmp2, #TF_SSBD, .Lssbd_skip\@
	mov_q	x0, SMCCC_ARCH_WORKAROUND_2
	mov	w1, #\state
	smccc_conduit_insn
.Lssbd_skip\@:
	.endm

	/*
	 * One 128-byte vector slot. EL0 slots start with a branch over two
	 * instructions that mitigation tables enter at: they restore x30
	 * from TPIDRRO_EL0 (where those tables stashed it) for 64-bit tasks,
	 * or zero it for 32-bit ones.
	 */
	.macro kernel_ventry, el:req, ht:req, regsize:req, label:req
	.balign	128
.Lventry_start\@:
	.if	\el == 0
	b	.Lskip_tramp_cleanup\@
	.if	\regsize == 64
	mrs	x30, tpidrro_el0
	msr	tpidrro_el0, xzr
	.else
	mov	x30, xzr
	.endif
.Lskip_tramp_cleanup\@:
	.endif

	sub	sp, sp, #S_FRAME_SIZE
	/*
	 * Would the frame lie below the stack? Stacks are 64 KB on 128 KB
	 * boundaries, so bit 16 of an address just below one is set. The
	 * test swaps SP and x0 arithmetically: there is no free register.
	 */
	add	sp, sp, x0			// sp' = sp + x0
	sub	x0, sp, x0			// x0' = sp
	tbnz	x0, #THREAD_SHIFT, 0f
	sub	x0, sp, x0			// x0'' = x0
	sub	sp, sp, x0			// sp'' = sp
	b	el\el\ht\()_\regsize\()_\label

0:
	/*
	 * Overflow: keep the reserved SP in TPIDR_EL0 and x0 in TPIDRRO_EL0
	 * (no path from here returns to user mode) and move to this CPU's
	 * overflow stack.
	 */
	msr	tpidr_el0, x0
	sub	x0, sp, x0
	msr	tpidrro_el0, x0
	adr_this_cpu sp, overflow_stack + OVERFLOW_STACK_SIZE, x0

	/* Taken while already on the overflow stack? Then carry on there. */
	mrs	x0, tpidr_el0
	sub	x0, sp, x0
	tst	x0, #~(OVERFLOW_STACK_SIZE - 1)
	b.ne	__bad_stack
	sub	sp, sp, x0
	mrs	x0, tpidrro_el0
	b	el\el\ht\()_\regsize\()_\label
	/* The rest of the slot: permanently undefined (udf #0). */
	.org	.Lventry_start\@ + 128, 0
	.endm

	.macro kernel_entry, el:req, regsize = 64
	.if	\regsize == 32
	mov	w0, w0				// the upper half of x0 is not the task's
	.endif
	stp	x0, x1, [sp, #16 * 0]
	stp	x2, x3, [sp, #16 * 1]
	stp	x4, x5, [sp, #16 * 2]
	stp	x6, x7, [sp, #16 * 3]
	stp	x8, x9, [sp, #16 * 4]
	stp	x10, x11, [sp, #16 * 5]
	stp	x12, x13, [sp, #16 * 6]
	stp	x14, x15, [sp, #16 * 7]
	stp	x16, x17, [sp, #16 * 8]
	stp	x18, x19, [sp, #16 * 9]
	stp	x20, x21, [sp, #16 * 10]
	stp	x22, x23, [sp, #16 * 11]
	stp	x24, x25, [sp, #16 * 12]
	stp	x26, x27, [sp, #16 * 13]
	stp	x28, x29, [sp, #16 * 14]

	.if	\el == 0
	clear_gp_regs
	mrs	x21, sp_el0
	ldr_this_cpu tsk, __entry_task, x20
	msr	sp_el0, tsk

	/* A stepped task must not step the kernel. */
	ldr	x19, [tsk, #TSK_TI_FLAGS]
	tbz	x19, #TF_SINGLESTEP, 1f
	mrs	x1, mdscr_el1
	bic	x1, x1, #MDSCR_EL1_SS
	msr	mdscr_el1, x1
	isb
1:
	apply_ssbd 1, x22, x23
	.else
	add	x21, sp, #S_FRAME_SIZE
	mrs	tsk, sp_el0
	/* The handler runs with the user limit; exit restores the task's. */
	ldr	x20, [tsk, #TSK_TI_ADDR_LIMIT]
	str	x20, [sp, #S_ORIG_ADDR_LIMIT]
	mov	x20, #USER_DS
	str	x20, [tsk, #TSK_TI_ADDR_LIMIT]
	.endif

	mrs	x22, elr_el1
	mrs	x23, spsr_el1
	stp	x30, x21, [sp, #S_LR]

	/*
	 * The frame record chains the unwinder across the exception; a user
	 * entry writes the terminal record {0, 0}.
	 */
	.if	\el == 0
	stp	xzr, xzr, [sp, #S_STACKFRAME]
	.else
	stp	x29, x22, [sp, #S_STACKFRAME]
	.endif
	add	x29, sp, #S_STACKFRAME

	stp	x22, x23, [sp, #S_PC]

	.if	\el == 0
	mov	w21, #NO_SYSCALL
	str	w21, [sp, #S_SYSCALLNO]
	.endif

alternative_if ARM64_FEAT_IRQ_PRIO_MASKING
	mrs	x20, SYS_ICC_PMR_EL1
	str	x20, [sp, #S_PMR_SAVE]
alternative_else_nop_endif
	pmr_mark_psr_i x20
	.endm

	.macro kernel_exit, el:req
	.if	\el != 0
	disable_daif
	/* The task's own address limit again. */
	ldr	x20, [sp, #S_ORIG_ADDR_LIMIT]
	str	x20, [tsk, #TSK_TI_ADDR_LIMIT]
	.endif
	pmr_restore x20, x21

	ldp	x21, x22, [sp, #S_PC]		// ELR, SPSR
	.if	\el == 0
	ldr	x23, [sp, #S_SP]		// the user SP
	msr	sp_el0, x23
	apply_ssbd 0, x0, x1
	.endif

	msr	elr_el1, x21
	msr	spsr_el1, x22
	ldp	x0, x1, [sp, #16 * 0]
	ldp	x2, x3, [sp, #16 * 1]
	ldp	x4, x5, [sp, #16 * 2]
	ldp	x6, x7, [sp, #16 * 3]
	ldp	x8, x9, [sp, #16 * 4]
	ldp	x10, x11, [sp, #16 * 5]
	ldp	x12, x13, [sp, #16 * 6]
	ldp	x14, x15, [sp, #16 * 7]
	ldp	x16, x17, [sp, #16 * 8]
	ldp	x18, x19, [sp, #16 * 9]
	ldp	x20, x21, [sp, #16 * 10]
	ldp	x22, x23, [sp, #16 * 11]
	ldp	x24, x25, [sp, #16 * 12]
	ldp	x26, x27, [sp, #16 * 13]
	ldp	x28, x29, [sp, #16 * 14]
	ldr	x30, [sp, #S_LR]
	add	sp, sp, #S_FRAME_SIZE
	.if	\el != 0
	/* Device and non-cacheable reads must complete before the return. */
alternative_if ARM64_WORKAROUND_1508412
	dmb	sy
alternative_else_nop_endif
	.endif
	eret
	sb_after_eret
	.endm

	.text

/* ------------------------------------------------------------ the table */
	/* The eight slots of exceptions taken from the kernel. */
	.macro kernel_ventries_el1
	kernel_ventry	1, t, 64, sync		// EL1 with SP_EL0
	kernel_ventry	1, t, 64, irq
	kernel_ventry	1, t, 64, fiq
	kernel_ventry	1, t, 64, error
	kernel_ventry	1, h, 64, sync		// EL1 with SP_EL1
	kernel_ventry	1, h, 64, irq
	kernel_ventry	1, h, 64, fiq
	kernel_ventry	1, h, 64, error
	.endm

	/*
	 * Arm ARM, VBAR_EL1: the table is 2 KB aligned, sixteen 128-byte
	 * slots of synchronous, IRQ, FIQ and SError entries, in four groups:
	 * from the current EL on SP_EL0, on SP_ELx, then from a lower EL
	 * in AArch64, and in AArch32.
	 */
	.balign	2048
SYM_CODE_START(vectors)
	kernel_ventries_el1

	kernel_ventry	0, t, 64, sync		// EL0, AArch64
	kernel_ventry	0, t, 64, irq
	kernel_ventry	0, t, 64, fiq
	kernel_ventry	0, t, 64, error

	kernel_ventry	0, t, 32, sync		// EL0, AArch32
	kernel_ventry	0, t, 32, irq
	kernel_ventry	0, t, 32, fiq
	kernel_ventry	0, t, 32, error
SYM_CODE_END(vectors)

/*
 * The exception would have overflowed the kernel stack. We are on the
 * overflow stack with the interrupted x0 in TPIDRRO_EL0 and the SP the
 * frame was reserved at in TPIDR_EL0.
 */
SYM_CODE_START_LOCAL(__bad_stack)
	mrs	x0, tpidrro_el0
	sub	sp, sp, #S_FRAME_SIZE
	kernel_entry 1
	/* Record the SP at the moment of the exception, not the overflow stack's. */
	mrs	x0, tpidr_el0
	add	x0, x0, #S_FRAME_SIZE
	str	x0, [sp, #S_SP]
	mov	x0, sp
	bl	handle_bad_stack
	ASM_BUG()
SYM_CODE_END(__bad_stack)

/* ------------------------------------------------------------ the stubs */
	.macro entry_handler, el:req, ht:req, regsize:req, label:req
SYM_CODE_START_LOCAL(el\el\ht\()_\regsize\()_\label)
	kernel_entry \el, \regsize
	mov	x0, sp
	bl	el\el\ht\()_\regsize\()_\label\()_handler
	.if	\el == 0
	b	ret_to_user
	.else
	b	ret_to_kernel
	.endif
SYM_CODE_END(el\el\ht\()_\regsize\()_\label)
	.endm

	entry_handler	1, t, 64, sync
	entry_handler	1, t, 64, irq
	entry_handler	1, t, 64, fiq
	entry_handler	1, t, 64, error
	entry_handler	1, h, 64, sync
	entry_handler	1, h, 64, irq
	entry_handler	1, h, 64, fiq
	entry_handler	1, h, 64, error
	entry_handler	0, t, 64, sync
	entry_handler	0, t, 64, irq
	entry_handler	0, t, 64, fiq
	entry_handler	0, t, 64, error
	entry_handler	0, t, 32, sync
	entry_handler	0, t, 32, irq
	entry_handler	0, t, 32, fiq
	entry_handler	0, t, 32, error

SYM_CODE_START_LOCAL(ret_to_kernel)
	kernel_exit 1
SYM_CODE_END(ret_to_kernel)

/*
 * Back to user mode, after the pending work: signals, rescheduling and
 * the rest are done by do_notify_resume, which loops until no work bit
 * is left and returns with everything masked.
 */
SYM_CODE_START(ret_to_user)
	disable_daif
	pmr_mark_psr_i x2
	ldr	x19, [tsk, #TSK_TI_FLAGS]
	and	x2, x19, #_TF_WORK_MASK
	cbnz	x2, work_pending
finish_ret_to_user:
	bl	exit_to_user_mode
	/* A stepped task executes exactly one instruction before trapping. */
	tbz	x19, #TF_SINGLESTEP, 1f
	mrs	x2, mdscr_el1
	orr	x2, x2, #MDSCR_EL1_SS
	msr	mdscr_el1, x2
1:
	kernel_exit 0

work_pending:
	mov	x0, sp
	mov	x1, x19
	bl	do_notify_resume
	ldr	x19, [tsk, #TSK_TI_FLAGS]
	b	finish_ret_to_user
SYM_CODE_END(ret_to_user)

/*
 * call_on_irq_stack(regs, func): run func(regs) on this CPU's IRQ stack.
 * The frame record links the IRQ stack back to the task stack for the
 * unwinder.
 */
SYM_FUNC_START(call_on_irq_stack)
	stp	x29, x30, [sp, #-16]!
	mov	x29, sp
	ldr_this_cpu x16, irq_stack_ptr, x17
	mov	x15, #IRQ_STACK_SIZE
	add	x16, x16, x15
	mov	sp, x16
	blr	x1
	mov	sp, x29
	ldp	x29, x30, [sp], #16
	ret
SYM_FUNC_END(call_on_irq_stack)

/* ------------------------------------------ branch-history mitigations */
#define BHB_MITIGATION_LOOP 0
#define BHB_MITIGATION_FW 1
#define BHB_MITIGATION_INSN 2

	/*
	 * Boot-time patching writes the largest count any CPU needs in place
	 * of 32, the largest there is.
	 */
	.macro mitigate_spectre_bhb_loop, tmp
alternative_cb spectre_bhb_patch_loop_iter
	mov	\tmp, #32
alternative_cb_end
.Lbhb_loop\@:
	b	. + 4
	subs	\tmp, \tmp, #1
	b.ne	.Lbhb_loop\@
	dsb	nsh
	isb
	.endm

	/* The firmware keeps x4-x17; x0-x3 are the task's and go on the stack. */
	.macro mitigate_spectre_bhb_fw
	stp	x0, x1, [sp, #-16]!
	stp	x2, x3, [sp, #-16]!
	mov	w0, #SMCCC_ARCH_WORKAROUND_3 & 0xffff
	movk	w0, #SMCCC_ARCH_WORKAROUND_3 >> 16, lsl #16
	smccc_conduit_insn
	ldp	x2, x3, [sp], #16
	ldp	x0, x1, [sp], #16
	.endm

	/* The EL0 slot of a mitigation table: mitigate, then enter vectors. */
	.macro bhb_ventry, regsize:req, bhb:req
	.balign	128
.Lbhb_start\@:
	.if	\regsize == 64
	msr	tpidrro_el0, x30
	.endif
	.if	\bhb == BHB_MITIGATION_LOOP
	mitigate_spectre_bhb_loop x30
	.elseif	\bhb == BHB_MITIGATION_FW
	mitigate_spectre_bhb_fw
	.else
	hint	#22				// clrbhb
	isb
	.endif
	/* Land on the real slot's second instruction, which restores x30. */
	adr_l	x30, vectors
	add	x30, x30, #(.Lbhb_start\@ - 9999b) + 4
	ret
	.org	.Lbhb_start\@ + 128, 0
	.endm

	/*
	 * A whole table: the EL1 halves are the real stubs, the EL0 halves run
	 * the mitigation first. 9999 marks the table base for the offsets.
	 */
	.macro bp_harden_table, bhb:req
	.balign	2048
9999:
	kernel_ventries_el1
	bhb_ventry	64, \bhb
	bhb_ventry	64, \bhb
	bhb_ventry	64, \bhb
	bhb_ventry	64, \bhb
	bhb_ventry	32, \bhb
	bhb_ventry	32, \bhb
	bhb_ventry	32, \bhb
	bhb_ventry	32, \bhb
	.endm

	.balign	2048
SYM_CODE_START(__bp_harden_el1_vectors)
	bp_harden_table BHB_MITIGATION_LOOP
	bp_harden_table BHB_MITIGATION_FW
	bp_harden_table BHB_MITIGATION_INSN
SYM_CODE_END(__bp_harden_el1_vectors)
