/*
 * The answer of every system call that is not provided: -ENOSYS.
 */
#include <tovek/errno.h>
#include <tovek/syscalls.h>

extern "C" {
long sys_ni_syscall(void)
{
	return -ENOSYS;
}

/*
 * The same function under the table's entry type: the slots of calls the
 * build leaves out point at sys_ni_syscall itself without a cast.
 */
long sys_ni_syscall_entry(const struct pt_regs *regs) __attribute__((alias("sys_ni_syscall")));

long __arm64_sys_ni_syscall(const struct pt_regs *regs)
{
	return sys_ni_syscall();
}
}
