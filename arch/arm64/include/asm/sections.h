/* Image boundaries the linker script defines. */
#pragma once

extern "C" {
extern char _text[], _stext[], _etext[], _sdata[], _edata[], _end[];
extern char __bss_start[], __bss_stop[];
extern char __init_begin[], __init_end[], __inittext_begin[], __inittext_end[], __initdata_begin[];
extern char __idmap_text_start[], __idmap_text_end[];
extern char __start_rodata[];
}
