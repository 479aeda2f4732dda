/*
 * The boot image header and the road from the first instruction to
 * start_kernel: save the boot arguments, settle the exception level, build
 * the identity and kernel maps, enable the MMU, relocate, and (with KASLR)
 * do it all once more at the randomised address.
 *
 * Register use until __primary_switched (no stack exists before it):
 *   x21  physical address of the device tree
 *   x23  displacement of the kernel's virtual address from its link address
 */
#include <asm/assembler.h>
#include <asm/boot.h>
#include <asm/image.h>
#include <asm/memory.h>
#include <asm/pgtable-hwdef.h>
#include <asm/sysreg.h>
#include <asm/sysreg_id.h>

#define R_AARCH64_RELATIVE 1027

/* ---------------------------------------------------------------- header */
	.section ".head.text", "ax"
SYM_CODE_START(_head)
	.long	ARM64_IMAGE_CODE0	// also "MZ" for PE loaders
	b	stext
	.quad	0			// text_offset
	.quad	_end - _head		// image_size
	.quad	ARM64_IMAGE_FLAGS	// little-endian, 64 KB pages, anywhere in memory
	.quad	0
	.quad	0
	.quad	0
	.long	ARM64_IMAGE_MAGIC
	.long	pe_header - _head	// also the DOS header's e_lfanew

	.org	_head + ARM64_IMAGE_PE_OFFSET
pe_header:
	.ascii	"PE"
	.short	0
coff_header:
	.short	0xaa64			// Machine: ARM64
	.short	2			// NumberOfSections
	.long	0			// TimeDateStamp
	.long	0			// PointerToSymbolTable
	.long	0			// NumberOfSymbols
	.short	section_table - optional_header
	.short	0x206			// executable, no line numbers, no debug info
optional_header:
	.short	0x20b			// PE32+
	.byte	0x02, 0x14		// linker version
	.long	__pecoff_code_size	// SizeOfCode
	.long	__pecoff_data_virt_size	// SizeOfInitializedData
	.long	0			// SizeOfUninitializedData
	.long	pe_boot_entry - _head	// AddressOfEntryPoint
	.long	efi_header_end - _head	// BaseOfCode
	.quad	0			// ImageBase
	.long	0x1000			// SectionAlignment
	.long	0x200			// FileAlignment
	.short	0, 0, 0, 0, 0, 0	// OS, image and subsystem versions
	.long	0			// Win32VersionValue
	.long	_end - _head		// SizeOfImage
	.long	efi_header_end - _head	// SizeOfHeaders
	.long	0			// CheckSum
	.short	0xa			// Subsystem: EFI application
	.short	0			// DllCharacteristics
	.quad	0, 0, 0, 0		// stack and heap reserve/commit
	.long	0			// LoaderFlags
	.long	(section_table - . - 4) / 8	// NumberOfRvaAndSizes
	.quad	0			// export table
	.quad	0			// import table
	.quad	0			// resource table
	.quad	0			// exception table
	.quad	0			// certificate table (filled when signed)
	.quad	0			// base relocation table
section_table:
	.ascii	".text\0\0\0"
	.long	__pecoff_code_size	// VirtualSize
	.long	efi_header_end - _head	// VirtualAddress
	.long	__pecoff_code_size	// SizeOfRawData
	.long	efi_header_end - _head	// PointerToRawData
	.long	0, 0			// relocations, line numbers
	.short	0, 0
	.long	0x60000020		// code, execute, read

	.ascii	".data\0\0\0"
	.long	__pecoff_data_virt_size	// VirtualSize
	.long	__initdata_begin - _head	// VirtualAddress
	.long	__pecoff_data_raw_size	// SizeOfRawData
	.long	__initdata_begin - _head	// PointerToRawData
	.long	0, 0
	.short	0, 0
	.long	0xc0000040		// initialised data, read, write

	.balign	0x1000			// the rest of the header page is no-ops
efi_header_end:
SYM_CODE_END(_head)

/* ---------------------------------------------------------- primary entry */
	.section ".init.text.entry", "ax"	// first in init text: stext starts it
SYM_CODE_START(stext)
	bl	preserve_boot_args
	bl	el2_setup			// w0 = boot mode
	adrp	x23, _text
	and	x23, x23, #MIN_KIMG_ALIGN - 1	// keep the 2 MB phase of the load address
	bl	set_cpu_boot_mode_flag
	bl	__create_page_tables
	bl	__cpu_setup			// x0 = SCTLR_EL1 for the MMU switch
	b	__primary_switch
SYM_CODE_END(stext)

SYM_CODE_START_LOCAL(preserve_boot_args)
	mov	x21, x0
	adr_l	x0, boot_args
	stp	x21, x1, [x0]
	stp	x2, x3, [x0, #16]
	dmb	sy
	add	x1, x0, #32
	dcache_inval_poc x0, x1, x2, x3
	ret
SYM_CODE_END(preserve_boot_args)

/*
 * Fill tbl[index..eindex] with descriptors for consecutive 64 KB frames
 * starting at rtbl, each ORed with flags. Advances index and rtbl.
 */
	.macro populate_entries, tbl, rtbl, index, eindex, flags, tmp1
.Lpe\@:	phys_to_pte \tmp1, \rtbl
	orr	\tmp1, \tmp1, \flags
	str	\tmp1, [\tbl, \index, lsl #3]
	add	\rtbl, \rtbl, #PAGE_SIZE
	add	\index, \index, #1
	cmp	\index, \eindex
	b.ls	.Lpe\@
	.endm

/*
 * First and last index of [vstart, vend] at one level. count holds the
 * number of extra tables the level above needed (they follow each other,
 * so their entries are one flat array); on return it holds the number the
 * next level needs.
 */
	.macro compute_indices, vstart, vend, shift, ptrs, istart, iend, count, tmp
	lsr	\iend, \vend, \shift
	mov	\tmp, \ptrs
	sub	\tmp, \tmp, #1
	and	\iend, \iend, \tmp
	lsr	\istart, \vstart, \shift
	and	\istart, \istart, \tmp
	mov	\tmp, \ptrs
	mul	\tmp, \tmp, \count
	add	\iend, \iend, \tmp
	sub	\count, \iend, \istart
	.endm

/*
 * Map [vstart, vend] (inclusive) onto phys with 64 KB pages, in the tables
 * starting at tbl: root, then level-2 tables, then level-3 tables, each set
 * taken from the pages after the previous one. pgds is the number of root
 * entries. Clobbers tbl and the temporaries.
 */
	.macro map_memory, tbl, vstart, vend, flags, phys, pgds, rtbl, istart, iend, tmp, count, sv, tflags
	mov	\tflags, #PMD_TYPE_TABLE
	add	\rtbl, \tbl, #PAGE_SIZE
	mov	\sv, \rtbl
	mov	\count, #0
	compute_indices \vstart, \vend, #PGDIR_SHIFT, \pgds, \istart, \iend, \count, \tmp
	populate_entries \tbl, \rtbl, \istart, \iend, \tflags, \tmp
	mov	\tbl, \sv
	mov	\sv, \rtbl

	compute_indices \vstart, \vend, #PMD_SHIFT, #PTRS_PER_PMD, \istart, \iend, \count, \tmp
	populate_entries \tbl, \rtbl, \istart, \iend, \tflags, \tmp
	mov	\tbl, \sv

	compute_indices \vstart, \vend, #PAGE_SHIFT, #PTRS_PER_PTE, \istart, \iend, \count, \tmp
	bic	\rtbl, \phys, #PAGE_SIZE - 1
	populate_entries \tbl, \rtbl, \istart, \iend, \flags, \tmp
	.endm

/*
 * Build the identity map of the MMU-switching code in idmap_pg_dir and the
 * kernel map at KIMAGE_VADDR + x23 in init_pg_dir. Runs with the MMU off.
 */
SYM_FUNC_START_LOCAL(__create_page_tables)
	mov	x28, lr

	// init_pg_dir may hold stale lines from an earlier pass: drop them, then clear.
	adrp	x0, init_pg_dir
	adrp	x1, init_pg_end
	dcache_inval_poc x0, x1, x2, x3
	adrp	x0, init_pg_dir
	adrp	x1, init_pg_end
1:	stp	xzr, xzr, [x0], #16
	stp	xzr, xzr, [x0], #16
	stp	xzr, xzr, [x0], #16
	stp	xzr, xzr, [x0], #16
	cmp	x0, x1
	b.lo	1b

	mov	x7, #EARLY_PAGE_FLAGS

	mov	x5, #VA_BITS
	adr_l	x6, vabits_actual
	str	x5, [x6]
	dmb	sy
	dc	ivac, x6

	// Identity-mapped code above 2^48 needs a smaller T0SZ and a bigger root.
	adrp	x3, __idmap_text_start
	adr_l	x6, __idmap_text_end
	mov	x4, #PTRS_PER_PGD
	clz	x5, x6
	cmp	x5, #TCR_T0SZ_DEFAULT
	b.ge	1f
	adr_l	x6, idmap_t0sz
	str	x5, [x6]
	dmb	sy
	dc	ivac, x6
	mov	x4, #IDMAP_PTRS_PER_PGD_52
	adr_l	x6, idmap_ptrs_per_pgd
	str	x4, [x6]
	dmb	sy
	dc	ivac, x6
1:
	adrp	x0, idmap_pg_dir
	adr_l	x6, __idmap_text_end
	map_memory x0, x3, x6, x7, x3, x4, x10, x11, x12, x13, x14, x15, x16

	// Kernel map: link address + displacement onto the physical image.
	adrp	x0, init_pg_dir
	mov_q	x5, KIMAGE_VADDR
	add	x5, x5, x23
	mov	x4, #PTRS_PER_PGD
	adrp	x6, _end
	adrp	x3, _text
	sub	x6, x6, x3
	add	x6, x6, x5
	map_memory x0, x5, x6, x7, x3, x4, x10, x11, x12, x13, x14, x15, x16

	// The walker reads with caches on: make it see what we wrote with them off.
	dmb	sy
	adrp	x0, idmap_pg_dir
	adrp	x1, idmap_pg_end
	dcache_inval_poc x0, x1, x2, x3
	adrp	x0, init_pg_dir
	adrp	x1, init_pg_end
	dcache_inval_poc x0, x1, x2, x3

	ret	x28
SYM_FUNC_END(__create_page_tables)

/*
 * First code at the kernel's virtual address. x0 = physical address of
 * _text. Returns to __primary_switch only when KASLR chose a new address.
 */
SYM_FUNC_START_LOCAL(__primary_switched)
	/* The boot task's stack: the THREAD_ALIGN-aligned 64 KB of its area. */
	adr_l	x4, init_stack_area
	mov	x5, #(THREAD_ALIGN - 1)
	add	x4, x4, x5
	bic	x4, x4, x5
	adr_l	x5, init_task
	str	x4, [x5, #TSK_STACK]
	add	sp, x4, #THREAD_SIZE
	msr	sp_el0, x5
	adr_l	x8, vectors
	msr	vbar_el1, x8
	isb
	stp	xzr, x30, [sp, #-16]!
	mov	x29, sp

	str_l	x21, __fdt_pointer, x5
	ldr_l	x4, kimage_vaddr
	sub	x4, x4, x0
	str_l	x4, kimage_voffset, x5

	adr_l	x0, __bss_start
	mov	x1, xzr
	adr_l	x2, __bss_stop
	sub	x2, x2, x0
	bl	memset
	dsb	ishst

	tst	x23, #~(MIN_KIMG_ALIGN - 1)	// second pass: already randomised
	b.ne	0f
	mov	x0, x21
	bl	kaslr_early_init
	cbz	x0, 0f
	orr	x23, x23, x0
	ldp	x29, x30, [sp], #16
	ret

0:	add	sp, sp, #16
	mov	x29, #0
	mov	x30, #0
	b	start_kernel
SYM_FUNC_END(__primary_switched)

/* -------------------------------------------- identity-mapped code */
	.section ".idmap.text", "ax"

/*
 * Leave the CPU at EL1, or at EL2 with VHE, in a known state. Returns the
 * boot mode in w0. Without VHE it returns to EL1 by an exception return,
 * leaving the hypervisor stub behind at EL2.
 */
SYM_FUNC_START(el2_setup)
	msr	SPsel, #1
	mrs	x0, CurrentEL
	cmp	x0, #CurrentEL_EL2
	b.eq	1f
	mov_q	x0, INIT_SCTLR_EL1_MMU_OFF
	msr	sctlr_el1, x0
	mov	w0, #BOOT_CPU_MODE_EL1
	isb
	ret

1:	mov_q	x0, INIT_SCTLR_EL2_MMU_OFF
	msr	sctlr_el2, x0

	mrs	x2, id_aa64mmfr1_el1
	ubfx	x2, x2, #ID_AA64MMFR1_EL1_VH_SHIFT, #4	// x2 = VH: keep the kernel at EL2
	mov_q	x0, HCR_HOST_NVHE_FLAGS
	cbz	x2, 2f
	mov_q	x0, HCR_HOST_VHE_FLAGS
2:	msr	hcr_el2, x0
	isb

	cbnz	x2, 3f
	mrs	x0, cnthctl_el2
	orr	x0, x0, #(CNTHCTL_EL1PCTEN | CNTHCTL_EL1PCEN)
	msr	cnthctl_el2, x0
3:	msr	cntvoff_el2, xzr

	mrs	x0, id_aa64pfr0_el1
	ubfx	x0, x0, #ID_AA64PFR0_EL1_GIC_SHIFT, #4	// GIC system-register interface
	cbz	x0, 4f
	mrs	x0, SYS_ICC_SRE_EL2
	orr	x0, x0, #ICC_SRE_EL2_SRE
	orr	x0, x0, #ICC_SRE_EL2_ENABLE
	msr	SYS_ICC_SRE_EL2, x0
	isb
	mrs	x0, SYS_ICC_SRE_EL2
	tbz	x0, #0, 4f			// ICC_SRE_EL2.SRE stayed 0: no such interface
	msr	SYS_ICH_HCR_EL2, xzr
4:
	mrs	x0, midr_el1
	mrs	x1, mpidr_el1
	msr	vpidr_el2, x0
	msr	vmpidr_el2, x1

	// MDCR_EL2: hand all PMU counters to EL1, and the profiling buffer too.
	mrs	x1, id_aa64dfr0_el1
	sbfx	x0, x1, #ID_AA64DFR0_EL1_PMUVER_SHIFT, #4	// PMUVer
	mov	x3, xzr
	cmp	x0, #1
	b.lt	5f
	mrs	x3, pmcr_el0
	ubfx	x3, x3, #PMCR_EL0_N_SHIFT, #5	// HPMN = PMCR_EL0.N
5:	ubfx	x0, x1, #ID_AA64DFR0_EL1_PMSVER_SHIFT, #4	// statistical profiling
	cbz	x0, 7f
	cbnz	x2, 6f
	mrs	x4, SYS_PMBIDR_EL1
	tbnz	x4, #PMBIDR_EL1_P_SHIFT, 8f
	mov	x4, #PMSCR_EL2_PA_TS
	msr	SYS_PMSCR_EL2, x4
8:	orr	x3, x3, #MDCR_EL2_E2PB_MASK
	b	7f
6:	orr	x3, x3, #MDCR_EL2_TPMS
7:	msr	mdcr_el2, x3

	mrs	x1, id_aa64mmfr1_el1
	ubfx	x0, x1, #ID_AA64MMFR1_EL1_LO_SHIFT, #4	// LORegions
	cbz	x0, 9f
	msr	SYS_LORC_EL1, xzr
9:	msr	vttbr_el2, xzr

	cbz	x2, install_el2_stub
	mov	w0, #BOOT_CPU_MODE_EL2
	isb
	ret

install_el2_stub:
	mov_q	x0, INIT_SCTLR_EL1_MMU_OFF
	msr	sctlr_el1, x0
	mov	x0, #CPTR_EL2_DEFAULT
	msr	cptr_el2, x0
	mrs	x1, id_aa64pfr0_el1
	ubfx	x1, x1, #ID_AA64PFR0_EL1_SVE_SHIFT, #4	// SVE
	cbz	x1, 1f
	bic	x0, x0, #CPTR_EL2_TZ
	msr	cptr_el2, x0
	isb
	mov	x1, #ZCR_ELx_LEN_MAX
	msr	SYS_ZCR_EL2, x1
1:	adr_l	x0, __hyp_stub_vectors
	msr	vbar_el2, x0
	mov	x0, #INIT_PSTATE_EL1_STUB
	msr	spsr_el2, x0
	msr	elr_el2, lr
	mov	w0, #BOOT_CPU_MODE_EL2
	eret
SYM_FUNC_END(el2_setup)

/* Record the boot mode: EL1 in word 0, EL2 in word 1 (see __boot_cpu_mode). */
SYM_FUNC_START(set_cpu_boot_mode_flag)
	adr_l	x1, __boot_cpu_mode
	cmp	w0, #BOOT_CPU_MODE_EL2
	b.ne	1f
	add	x1, x1, #4
1:	str	w0, [x1]
	dmb	sy
	dc	ivac, x1
	ret
SYM_FUNC_END(set_cpu_boot_mode_flag)

/*
 * Secondary CPUs. Released by the spin-table method through the holding
 * pen, or started directly by firmware at secondary_entry.
 */
SYM_FUNC_START(secondary_holding_pen)
	bl	el2_setup
	bl	set_cpu_boot_mode_flag
	mrs	x0, mpidr_el1
	mov_q	x1, MPIDR_HWID_BITMASK
	and	x0, x0, x1
	adr_l	x3, secondary_holding_pen_release
pen:	ldr	x4, [x3]
	cmp	x4, x0
	b.eq	secondary_startup
	wfe
	b	pen
SYM_FUNC_END(secondary_holding_pen)

SYM_FUNC_START(secondary_entry)
	bl	el2_setup
	bl	set_cpu_boot_mode_flag
	b	secondary_startup
SYM_FUNC_END(secondary_entry)

SYM_FUNC_START_LOCAL(secondary_startup)
	bl	__cpu_setup
	adrp	x1, swapper_pg_dir
	bl	__enable_mmu
	ldr	x8, =__secondary_switched
	br	x8
SYM_FUNC_END(secondary_startup)

/*
 * Where a CPU continues after losing its state in a suspend: the same
 * set-up as at boot, then the saved context is restored.
 */
SYM_FUNC_START(cpu_resume)
	bl	el2_setup
	bl	__cpu_setup
	adrp	x1, swapper_pg_dir
	bl	__enable_mmu
	ldr	x8, =_cpu_resume
	br	x8
SYM_FUNC_END(cpu_resume)

/*
 * Enable the MMU. x0 = SCTLR_EL1 value, x1 = physical address of the TTBR1
 * table. A CPU without the 64 KB granule cannot run this kernel: it reports
 * why and parks.
 */
SYM_FUNC_START(__enable_mmu)
	mrs	x2, id_aa64mmfr0_el1
	ubfx	x2, x2, #ID_AA64MMFR0_EL1_TGRAN64_SHIFT, #4	// TGran64: 0 = implemented
	cbnz	x2, __no_granule_support
	adr_l	x2, __early_cpu_boot_status
	str	xzr, [x2]
	dmb	sy
	dc	ivac, x2
	phys_to_ttbr x1, x1
	adrp	x2, idmap_pg_dir
	phys_to_ttbr x2, x2
	msr	ttbr0_el1, x2
	msr	ttbr1_el1, x1
	isb
	msr	sctlr_el1, x0
	isb
	ic	iallu
	dsb	nsh
	isb
	ret
SYM_FUNC_END(__enable_mmu)

SYM_FUNC_START_LOCAL(__no_granule_support)
	adr_l	x1, __early_cpu_boot_status
	mov	x2, #CPU_STUCK_NO_GRANULE
	str	x2, [x1]
	dmb	sy
	dc	ivac, x1
1:	wfe
	wfi
	b	1b
SYM_FUNC_END(__no_granule_support)

/*
 * Apply the R_AARCH64_RELATIVE entries of .rela.dyn for displacement x23.
 * Each slot gets addend + displacement whatever it held, so a second walk
 * with a new displacement gives the same result as a single one.
 */
SYM_FUNC_START_LOCAL(__relocate_kernel)
	ldr	w9, =__rela_offset
	ldr	w10, =__rela_size
	mov_q	x11, KIMAGE_VADDR
	add	x11, x11, x23
	add	x9, x9, x11
	add	x10, x9, x10
0:	cmp	x9, x10
	b.hs	1f
	ldp	x12, x13, [x9], #24
	ldur	x14, [x9, #-8]
	cmp	w13, #R_AARCH64_RELATIVE
	b.ne	0b
	add	x14, x14, x23
	str	x14, [x12, x23]
	b	0b
1:	ret
SYM_FUNC_END(__relocate_kernel)

SYM_FUNC_START_LOCAL(__primary_switch)
	mov	x19, x0				// SCTLR_EL1 with the MMU on
	mrs	x20, sctlr_el1			// and as it is now, MMU off
	adrp	x1, init_pg_dir
	bl	__enable_mmu
	bl	__relocate_kernel
	ldr	x8, =__primary_switched
	adrp	x0, _text
	blr	x8

	// KASLR chose an address: rebuild the kernel map there and relocate again.
	isb
	msr	sctlr_el1, x20
	isb
	bl	__create_page_tables
	tlbi	vmalle1
	dsb	nsh
	isb
	msr	sctlr_el1, x19
	isb
	ic	iallu
	dsb	nsh
	isb
	bl	__relocate_kernel
	ldr	x8, =__primary_switched
	adrp	x0, _text
	br	x8
SYM_FUNC_END(__primary_switch)

	.ltorg

/* ------------------------------------------------------ kernel-VA code */
	.text
SYM_FUNC_START_LOCAL(__secondary_switched)
	adr_l	x5, vectors
	msr	vbar_el1, x5
	isb
	adr_l	x0, secondary_data
	ldr	x1, [x0]			// stack
	ldr	x2, [x0, #8]			// task
	cbz	x1, __secondary_too_slow
	cbz	x2, __secondary_too_slow
	mov	sp, x1
	msr	sp_el0, x2
	mov	x29, #0
	mov	x30, #0
	b	secondary_start_kernel
SYM_FUNC_END(__secondary_switched)

/* The CPU that asked for us gave up: park without touching shared state. */
SYM_FUNC_START_LOCAL(__secondary_too_slow)
1:	wfe
	wfi
	b	1b
SYM_FUNC_END(__secondary_too_slow)

/* ------------------------------------------------------- boot state */
	.data
	.balign	8
SYM_DATA_START(boot_args)
	.quad	0, 0, 0, 0
SYM_DATA_END(boot_args)

/* Written before BSS is cleared, so it lives in initialised data. */
SYM_DATA_START(__fdt_pointer)
	.quad	0
SYM_DATA_END(__fdt_pointer)

SYM_DATA_START(kimage_vaddr)
	.quad	_text
SYM_DATA_END(kimage_vaddr)

SYM_DATA_START(kimage_voffset)
	.quad	0
SYM_DATA_END(kimage_voffset)

/*
 * Written with the MMU and caches off: each area is aligned and padded to
 * the largest cache-writeback granule so no cacheable data shares a line.
 */
	.pushsection ".mmuoff.data.write", "aw"
	.balign	2048
SYM_DATA_START(__boot_cpu_mode)
	.long	BOOT_CPU_MODE_EL2
	.long	BOOT_CPU_MODE_EL1
SYM_DATA_END(__boot_cpu_mode)
	.balign	8
SYM_DATA_START(__early_cpu_boot_status)
	.quad	0
SYM_DATA_END(__early_cpu_boot_status)
SYM_DATA_START(vabits_actual)
	.quad	VA_BITS
SYM_DATA_END(vabits_actual)
SYM_DATA_START(idmap_t0sz)
	.quad	TCR_T0SZ_DEFAULT
SYM_DATA_END(idmap_t0sz)
SYM_DATA_START(idmap_ptrs_per_pgd)
	.quad	PTRS_PER_PGD
SYM_DATA_END(idmap_ptrs_per_pgd)
	.balign	2048
	.popsection

	.pushsection ".mmuoff.data.read", "aw"
	.balign	2048
SYM_DATA_START(secondary_holding_pen_release)
	.quad	-1
SYM_DATA_END(secondary_holding_pen_release)
	.balign	2048
	.popsection
