/* Finding the exception-table entry for a faulting kernel instruction. */
#include <asm/extable.h>

extern "C" const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
	// Sorted when the image was linked.
	const struct exception_table_entry *e =
		search_extable(__start___ex_table, static_cast<size_t>(__stop___ex_table - __start___ex_table), addr);

	// PENDING: loaded modules' tables and BPF programs' tables.
	return e;
}
