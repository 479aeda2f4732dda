/*
 * The kernel image: header, text (with the identity-mapped run), read-only
 * data and the static page tables, init text and data, data, BSS, and the
 * boot page tables last. Addresses are link addresses; the boot code
 * relocates the image to wherever it runs.
 */
#include <asm/memory.h>
#include <asm/pgtable-hwdef.h>

OUTPUT_ARCH(aarch64)
ENTRY(_text)

PHDRS
{
	text PT_LOAD FLAGS(7);
}

SECTIONS
{
	/DISCARD/ : {
		*(.interp .dynamic)
		*(.dynsym .dynstr .hash .gnu.hash)
		*(.comment) *(.note.GNU-stack) *(.eh_frame)
	}

	. = KIMAGE_VADDR;

	.head.text : {
		_text = .;
		KEEP(*(.head.text))
	} :text

	.text : {
		_stext = .;
		__idmap_text_start = .;
		*(.idmap.text)
		__idmap_text_end = .;
		*(.text .text.*)
		. = ALIGN(8);
		__lock_text_start = .;
		*(.spinlock.text)
		__lock_text_end = .;
		. = ALIGN(8);
		__sched_text_start = .;
		*(.sched.text)
		__sched_text_end = .;
		*(.fixup)
	}
	. = ALIGN(SEGMENT_ALIGN);
	_etext = .;

	.rodata : ALIGN(SEGMENT_ALIGN) {
		__start_rodata = .;
		*(.rodata .rodata.*)
		/* Constant tables of pointers: relocated at boot, read-only after. */
		*(.data.rel.ro .data.rel.ro.*)
		. = ALIGN(4);
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
		/* Built-in parameters: constant records, searched by name. */
		. = ALIGN(8);
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
		/* Reserved-memory region handlers: of_device_id records. */
		. = ALIGN(8);
		__reservedmem_of_table = .;
		KEEP(*(__reservedmem_of_table))
		__reservedmem_of_table_end = .;
		/* Interrupt-controller probe entries, then their zeroed terminator. */
		. = ALIGN(8);
		__irqchip_of_table = .;
		KEEP(*(__irqchip_of_table))
		KEEP(*(__irqchip_of_table_end))
		/* Timer probe entries, then their zeroed terminator. */
		. = ALIGN(8);
		__timer_of_table = .;
		KEEP(*(__timer_of_table))
		KEEP(*(__timer_of_table_end))
		*(.got .got.plt)
		__end_rodata = .;
	}

	/* Boot and final translation tables: 64 KB-aligned pages. */
	.pgdir (NOLOAD) : ALIGN(PAGE_SIZE) {
		idmap_pg_dir = .;
		. += 3 * PAGE_SIZE;
		idmap_pg_end = .;
		tramp_pg_dir = .;
		. += PAGE_SIZE;
		swapper_pg_dir = .;
		. += PAGE_SIZE;
		swapper_pg_end = .;
	}

	. = ALIGN(SEGMENT_ALIGN);
	__init_begin = .;
	__inittext_begin = .;
	.init.text : {
		KEEP(*(.init.text.entry))
		KEEP(*(.init.text))
		*(.init.text.*)
	}
	. = ALIGN(SEGMENT_ALIGN);
	__inittext_end = .;

	__initdata_begin = .;
	.init.data : {
		*(.init.data .init.data.*)
		*(.init.rodata .init.rodata.*)
		. = ALIGN(8);
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
		__initcall_start = .;
		KEEP(*(.initcallearly.init))
		__initcall0_start = .;
		KEEP(*(.initcall0.init)) KEEP(*(.initcall0s.init))
		__initcall1_start = .;
		KEEP(*(.initcall1.init)) KEEP(*(.initcall1s.init))
		__initcall2_start = .;
		KEEP(*(.initcall2.init)) KEEP(*(.initcall2s.init))
		__initcall3_start = .;
		KEEP(*(.initcall3.init)) KEEP(*(.initcall3s.init))
		__initcall4_start = .;
		KEEP(*(.initcall4.init)) KEEP(*(.initcall4s.init))
		__initcall5_start = .;
		KEEP(*(.initcall5.init)) KEEP(*(.initcall5s.init))
		KEEP(*(.initcallrootfs.init))
		__initcall6_start = .;
		KEEP(*(.initcall6.init)) KEEP(*(.initcall6s.init))
		__initcall7_start = .;
		KEEP(*(.initcall7.init)) KEEP(*(.initcall7s.init))
		__initcall_end = .;
		__con_initcall_start = .;
		KEEP(*(.con_initcall.init))
		__con_initcall_end = .;
		. = ALIGN(8);
		__ktest_cases_start = .;
		KEEP(*(.ktest.cases))
		__ktest_cases_end = .;
		/* Alternative records and replacements: read once patched, never run. */
		. = ALIGN(4);
		__alt_instructions = .;
		KEEP(*(.altinstructions))
		__alt_instructions_end = .;
		*(.altinstr_replacement)
	}

	.rela.dyn : ALIGN(8) {
		*(.rela .rela.*)
	}
	__rela_offset = ABSOLUTE(ADDR(.rela.dyn) - KIMAGE_VADDR);
	__rela_size = ABSOLUTE(SIZEOF(.rela.dyn));

	. = ALIGN(SEGMENT_ALIGN);
	__initdata_end = .;
	__init_end = .;

	.data : ALIGN(SEGMENT_ALIGN) {
		_sdata = .;
		/*
		 * The boot task's stack: the image may run at a 64 KB phase, so
		 * the boot code picks the THREAD_ALIGN-aligned 64 KB inside.
		 */
		. = ALIGN(THREAD_SIZE);
		init_stack_area = .;
		. += STACK_AREA_SIZE;
		*(.mmuoff.data.write)
		*(.mmuoff.data.read)
		/* Page-aligned: every CPU's unit repeats this layout from a page start. */
		. = ALIGN(PAGE_SIZE);
		__per_cpu_load = .;
		__per_cpu_start = .;
		*(.data..percpu)
		__per_cpu_end = .;
		. = ALIGN(4);
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
		__start_once = .;
		*(.data.once)
		__end_once = .;
		/* Static-branch sites: sorted at boot, flagged when in init text. */
		. = ALIGN(8);
		__start___jump_table = .;
		KEEP(*(__jump_table))
		__stop___jump_table = .;
		/* Debug-message descriptors, whose flags queries rewrite. */
		. = ALIGN(8);
		__start___verbose = .;
		KEEP(*(__verbose))
		__stop___verbose = .;
		*(.data .data.*)
		__init_array_start = .;
		*(.init_array .init_array.* .ctors .ctors.*)
		__init_array_end = .;
		. = ALIGN(0x200);
		_edata = .;
	}

	.bss (NOLOAD) : ALIGN(SEGMENT_ALIGN) {
		__bss_start = .;
		*(.bss..page_aligned)
		*(.bss .bss.* COMMON)
		. = ALIGN(8);
		__bss_stop = .;
	}

	.init_pg (NOLOAD) : ALIGN(PAGE_SIZE) {
		init_pg_dir = .;
		. += 5 * PAGE_SIZE;
		init_pg_end = .;
	}
	_end = .;

	/* Values the PE/COFF header needs as plain numbers. */
	__pecoff_code_size = ABSOLUTE(__initdata_begin - _text - 0x1000);
	__pecoff_data_virt_size = ABSOLUTE(_end - __initdata_begin);
	__pecoff_data_raw_size = ABSOLUTE(_edata - __initdata_begin);

	.symtab 0 : { *(.symtab) }
	.strtab 0 : { *(.strtab) }
	.shstrtab 0 : { *(.shstrtab) }
	.debug_info 0 : { *(.debug_info) }
	.debug_abbrev 0 : { *(.debug_abbrev) }
	.debug_line 0 : { *(.debug_line) }
	.debug_str 0 : { *(.debug_str) }
	.debug_line_str 0 : { *(.debug_line_str) }
	.debug_str_offsets 0 : { *(.debug_str_offsets) }
	.debug_addr 0 : { *(.debug_addr) }
	.debug_rnglists 0 : { *(.debug_rnglists) }
	.debug_loclists 0 : { *(.debug_loclists) }
	.debug_aranges 0 : { *(.debug_aranges) }
	.debug_frame 0 : { *(.debug_frame) }
}

/* The boot code relies on these; a broken layout must not link. */
ASSERT(_text == KIMAGE_VADDR, "the header must be at the link address")
ASSERT(_stext - _text == 0x1000, "text must start right after the 4 KB header")
ASSERT(__idmap_text_end - _text <= SZ_64K, "identity-mapped text must lie in the first 64 KB page, so three tables map it")
ASSERT(stext == __inittext_begin, "init text must start with stext")
ASSERT((_edata - _text) % 0x200 == 0, "initialised data must end on a file-alignment boundary")
ASSERT(__init_array_end == __init_array_start, "global constructors are not allowed")
