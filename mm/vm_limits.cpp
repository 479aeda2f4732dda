/*
 * The page counters that every operation adding or removing pages of an
 * address space keeps up to date.
 */
#include <tovek/mm.h>

/* Executable code: neither writable nor a stack. */
static bool is_exec_mapping(unsigned long flags)
{
	return (flags & (VM_EXEC | VM_WRITE | VM_GROWSDOWN)) == VM_EXEC;
}

static bool is_stack_mapping(unsigned long flags)
{
	return flags & VM_GROWSDOWN;
}

/* Private writable memory other than the stack. */
static bool is_data_mapping(unsigned long flags)
{
	return (flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE;
}

extern "C" void vm_stat_account(struct mm_struct *mm, unsigned long flags, long npages)
{
	mm->total_vm += static_cast<unsigned long>(npages);
	if (is_exec_mapping(flags))
		mm->exec_vm += static_cast<unsigned long>(npages);
	else if (is_stack_mapping(flags))
		mm->stack_vm += static_cast<unsigned long>(npages);
	else if (is_data_mapping(flags))
		mm->data_vm += static_cast<unsigned long>(npages);
}
