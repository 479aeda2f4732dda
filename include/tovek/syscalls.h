/*
 * The system-call table and its entry points. Slot n of sys_call_table
 * is the wrapper __arm64_sys_<name> of call n; a wrapper reads the call's
 * arguments from x0-x5 of the frame.
 */
#pragma once

#include <asm/ptrace.h>
#include <tovek/compiler.h>
#include <tovek/types.h>
#include <uapi/asm/unistd.h>

typedef long (*syscall_fn_t)(const struct pt_regs *regs);

extern "C" {
long sys_ni_syscall(void);
long __arm64_sys_ni_syscall(const struct pt_regs *regs);
/*
 * sys_ni_syscall itself, typed as a table entry, for the slots whose call
 * the build leaves out (the extra frame argument in x0 is ignored).
 */
long sys_ni_syscall_entry(const struct pt_regs *regs);

extern const syscall_fn_t sys_call_table[__NR_syscalls];

/* The entry points of the calls the table wires. */
long __arm64_sys_syslog(const struct pt_regs *regs);
long __arm64_sys_gettimeofday(const struct pt_regs *regs);
long __arm64_sys_settimeofday(const struct pt_regs *regs);
long __arm64_sys_membarrier(const struct pt_regs *regs);
long __arm64_sys_clone(const struct pt_regs *regs);
long __arm64_sys_set_tid_address(const struct pt_regs *regs);
long __arm64_sys_unshare(const struct pt_regs *regs);
long __arm64_sys_getgroups(const struct pt_regs *regs);
long __arm64_sys_setgroups(const struct pt_regs *regs);
long __arm64_sys_capget(const struct pt_regs *regs);
long __arm64_sys_capset(const struct pt_regs *regs);
long __arm64_sys_exit(const struct pt_regs *regs);
long __arm64_sys_exit_group(const struct pt_regs *regs);
long __arm64_sys_waitid(const struct pt_regs *regs);
long __arm64_sys_wait4(const struct pt_regs *regs);
long __arm64_sys_setpgid(const struct pt_regs *regs);
long __arm64_sys_getpgid(const struct pt_regs *regs);
long __arm64_sys_getsid(const struct pt_regs *regs);
long __arm64_sys_setsid(const struct pt_regs *regs);
long __arm64_sys_newuname(const struct pt_regs *regs);
long __arm64_sys_sethostname(const struct pt_regs *regs);
long __arm64_sys_setdomainname(const struct pt_regs *regs);
long __arm64_sys_umask(const struct pt_regs *regs);
long __arm64_sys_getpid(const struct pt_regs *regs);
long __arm64_sys_getppid(const struct pt_regs *regs);
long __arm64_sys_gettid(const struct pt_regs *regs);
long __arm64_sys_setregid(const struct pt_regs *regs);
long __arm64_sys_setgid(const struct pt_regs *regs);
long __arm64_sys_setreuid(const struct pt_regs *regs);
long __arm64_sys_setuid(const struct pt_regs *regs);
long __arm64_sys_setresuid(const struct pt_regs *regs);
long __arm64_sys_getresuid(const struct pt_regs *regs);
long __arm64_sys_setresgid(const struct pt_regs *regs);
long __arm64_sys_getresgid(const struct pt_regs *regs);
long __arm64_sys_setfsuid(const struct pt_regs *regs);
long __arm64_sys_setfsgid(const struct pt_regs *regs);
long __arm64_sys_getuid(const struct pt_regs *regs);
long __arm64_sys_geteuid(const struct pt_regs *regs);
long __arm64_sys_getgid(const struct pt_regs *regs);
long __arm64_sys_getegid(const struct pt_regs *regs);
long __arm64_sys_setpriority(const struct pt_regs *regs);
long __arm64_sys_getpriority(const struct pt_regs *regs);
long __arm64_sys_getcpu(const struct pt_regs *regs);
long __arm64_sys_sysinfo(const struct pt_regs *regs);

/* Bodies of calls that the kernel and its tests also call directly. */
struct sysinfo;
long sys_setpriority(int which, int who, int niceval);
long sys_getpriority(int which, int who);
long sys_getcpu(unsigned int *cpup, unsigned int *nodep, void *unused);
long sys_sysinfo(struct sysinfo *info);
long __arm64_sys_getrlimit(const struct pt_regs *regs);
long __arm64_sys_setrlimit(const struct pt_regs *regs);
long __arm64_sys_prlimit64(const struct pt_regs *regs);
long __arm64_sys_getrusage(const struct pt_regs *regs);
long __arm64_sys_times(const struct pt_regs *regs);

/* The number to execute, or -1 to skip the call. */
int syscall_trace_enter(struct pt_regs *regs);
void syscall_trace_exit(struct pt_regs *regs);
}

namespace syscall_args {
template <typename T, T... I> struct index_list {};

/* A register converts to the parameter's type: an int takes the low 32 bits. */
template <typename T> __always_inline T from_reg(u64 reg)
{
	if constexpr (__is_pointer(T))
		return reinterpret_cast<T>(reg);
	else
		return static_cast<T>(reg);
}

template <typename R, typename... A, unsigned long... I>
__always_inline long call(R (*fn)(A...), const u64 *regs,
			 index_list<unsigned long, I...>)
{
	return fn(from_reg<A>(regs[I])...);
}

template <typename R, typename... A> constexpr unsigned long count(R (*)(A...))
{
	static_assert(sizeof...(A) <= 6, "system calls take at most six arguments");
	return sizeof...(A);
}
} // namespace syscall_args

/*
 * SYSCALL_WRAPPER(read, ksys_read) defines __arm64_sys_read, which calls
 * ksys_read with x0, x1, x2 of the frame, each converted to the type of
 * the matching parameter (unsigned int fd gets the low 32 bits of x0).
 */
#define SYSCALL_WRAPPER(name, fn)                                                       \
	extern "C" long __arm64_sys_##name(const struct pt_regs *regs)                 \
	{                                                                               \
		return syscall_args::call(                                             \
			fn, regs->regs,                                                \
			__make_integer_seq<syscall_args::index_list, unsigned long,    \
					   syscall_args::count(fn)>{});                \
	}
