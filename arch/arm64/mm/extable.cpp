/* Applying an exception-table fix-up to a faulting kernel access. */
#include <asm/extable.h>
#include <asm/ptrace.h>
#include <tovek/bug.h>

extern "C" bool fixup_exception(struct pt_regs *regs)
{
	const struct exception_table_entry *ex = search_exception_tables(instruction_pointer(regs));

	if (!ex)
		return false;

	switch (ex->type) {
	case EX_TYPE_FIXUP:
		regs->pc = ex_fixup_addr(ex);
		return true;
	case EX_TYPE_BPF:
		// PENDING(bpf): ex_handler_bpf, with the BPF JIT. Until then the
		// entry repairs nothing and the fault takes the oops path.
		return false;
	}
	BUG();
}
