/* Image boundaries the linker script defines. */
#pragma once

extern "C" {
extern char _text[], _stext[], _etext[], _sdata[], _edata[], _end[];
extern char __bss_start[], __bss_stop[];
extern char __init_begin[], __init_end[], __inittext_begin[], __inittext_end[];
extern char __initdata_begin[], __initdata_end[];
extern char __idmap_text_start[], __idmap_text_end[];
extern char __start_rodata[], __end_rodata[];
}

/* Constant data of the image: strings there never need copying or freeing. */
static inline bool is_kernel_rodata(unsigned long addr)
{
	return addr >= reinterpret_cast<unsigned long>(__start_rodata) &&
	       addr < reinterpret_cast<unsigned long>(__end_rodata);
}
