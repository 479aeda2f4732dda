/* Finding the exception-table entry for a faulting kernel instruction. */
#include <asm/extable.h>
#include <asm/sections.h>
#include <tovek/init.h>
#include <tovek/printk.h>

static bool addr_in(unsigned long addr, const char *begin, const char *end)
{
	return addr >= reinterpret_cast<unsigned long>(begin) && addr < reinterpret_cast<unsigned long>(end);
}

/*
 * PENDING(module): module text, in kernel_text_address beside this.
 * PENDING(trace): the tracers' trampolines.
 * PENDING(bpf): BPF programs' text.
 */
extern "C" bool core_kernel_text(unsigned long addr)
{
	if (addr_in(addr, _stext, _etext))
		return true;
	return system_state < SYSTEM_FREEING_INITMEM && addr_in(addr, __inittext_begin, __inittext_end);
}

extern "C" const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
	// Sorted when the image was linked.
	const struct exception_table_entry *e =
		search_extable(__start___ex_table, static_cast<size_t>(__stop___ex_table - __start___ex_table), addr);

	// PENDING(module): loaded modules' tables.
	// PENDING(bpf): BPF programs' tables.
	return e;
}

/*
 * The link step sorts the table, so this normally finds nothing to do and
 * writes nothing (the table lives in read-only data). An image linked
 * without that step is sorted here, before the first user access.
 */
extern "C" void __init sort_main_extable(void)
{
	auto *start = const_cast<struct exception_table_entry *>(__start___ex_table);
	auto *stop = const_cast<struct exception_table_entry *>(__stop___ex_table);

	for (struct exception_table_entry *e = start + 1; e < stop; e++) {
		if (ex_insn_addr(e - 1) > ex_insn_addr(e)) {
			pr_notice("Sorting __ex_table...\n");
			sort_extable(start, stop);
			return;
		}
	}
}
