/*
 * The system-call table: which number reaches which entry point. It is
 * built at compile time: every slot answers -ENOSYS through
 * __arm64_sys_ni_syscall unless the list below names it.
 */
#include <tovek/compiler.h>
#include <tovek/syscalls.h>

namespace {
struct syscall_slot {
	unsigned int nr;
	syscall_fn_t fn;
};

/*
 * Every slot that does not hold __arm64_sys_ni_syscall. A call whose owner
 * lands is wired by one line here: { __NR_read, __arm64_sys_read }.
 */
constexpr syscall_slot syscall_slots[] = {
	/* Left out of the build: these answer from sys_ni_syscall itself. */
	{ __NR_pkey_mprotect, sys_ni_syscall_entry },
	{ __NR_pkey_alloc, sys_ni_syscall_entry },
	{ __NR_pkey_free, sys_ni_syscall_entry },
	{ __NR_io_uring_setup, sys_ni_syscall_entry },
	{ __NR_io_uring_enter, sys_ni_syscall_entry },
	{ __NR_io_uring_register, sys_ni_syscall_entry },

	/* Wired: the entry points their owners define. */
	{ __NR_syslog, __arm64_sys_syslog },
	{ __NR_gettimeofday, __arm64_sys_gettimeofday },
	{ __NR_settimeofday, __arm64_sys_settimeofday },
	{ __NR_membarrier, __arm64_sys_membarrier },
	{ __NR_clone, __arm64_sys_clone },
	{ __NR_set_tid_address, __arm64_sys_set_tid_address },
	{ __NR_unshare, __arm64_sys_unshare },
	{ __NR_getgroups, __arm64_sys_getgroups },
	{ __NR_setgroups, __arm64_sys_setgroups },
	{ __NR_capget, __arm64_sys_capget },
	{ __NR_capset, __arm64_sys_capset },
	{ __NR_exit, __arm64_sys_exit },
	{ __NR_exit_group, __arm64_sys_exit_group },
	{ __NR_waitid, __arm64_sys_waitid },
	{ __NR_wait4, __arm64_sys_wait4 },
	{ __NR_setpgid, __arm64_sys_setpgid },
	{ __NR_getpgid, __arm64_sys_getpgid },
	{ __NR_getsid, __arm64_sys_getsid },
	{ __NR_setsid, __arm64_sys_setsid },
	{ __NR_newuname, __arm64_sys_newuname },
	{ __NR_sethostname, __arm64_sys_sethostname },
	{ __NR_setdomainname, __arm64_sys_setdomainname },
	{ __NR_umask, __arm64_sys_umask },
	{ __NR_getpid, __arm64_sys_getpid },
	{ __NR_getppid, __arm64_sys_getppid },
	{ __NR_gettid, __arm64_sys_gettid },
	{ __NR_setregid, __arm64_sys_setregid },
	{ __NR_setgid, __arm64_sys_setgid },
	{ __NR_setreuid, __arm64_sys_setreuid },
	{ __NR_setuid, __arm64_sys_setuid },
	{ __NR_setresuid, __arm64_sys_setresuid },
	{ __NR_getresuid, __arm64_sys_getresuid },
	{ __NR_setresgid, __arm64_sys_setresgid },
	{ __NR_getresgid, __arm64_sys_getresgid },
	{ __NR_setfsuid, __arm64_sys_setfsuid },
	{ __NR_setfsgid, __arm64_sys_setfsgid },
	{ __NR_getuid, __arm64_sys_getuid },
	{ __NR_geteuid, __arm64_sys_geteuid },
	{ __NR_getgid, __arm64_sys_getgid },
	{ __NR_getegid, __arm64_sys_getegid },
	{ __NR_setpriority, __arm64_sys_setpriority },
	{ __NR_getpriority, __arm64_sys_getpriority },
	{ __NR_getcpu, __arm64_sys_getcpu },
	{ __NR_sysinfo, __arm64_sys_sysinfo },
	{ __NR_getrlimit, __arm64_sys_getrlimit },
	{ __NR_setrlimit, __arm64_sys_setrlimit },
	{ __NR_prlimit64, __arm64_sys_prlimit64 },
	{ __NR_getrusage, __arm64_sys_getrusage },
	{ __NR_times, __arm64_sys_times },
};

consteval bool slots_are_distinct_and_in_range()
{
	for (size_t i = 0; i < ARRAY_SIZE(syscall_slots); i++) {
		if (syscall_slots[i].nr >= __NR_syscalls || !syscall_slots[i].fn)
			return false;
		for (size_t j = 0; j < i; j++)
			if (syscall_slots[j].nr == syscall_slots[i].nr)
				return false;
	}
	return true;
}
static_assert(slots_are_distinct_and_in_range(), "a system-call slot is wired twice or out of range");

consteval syscall_fn_t slot(unsigned int nr)
{
	for (const syscall_slot &s : syscall_slots)
		if (s.nr == nr)
			return s.fn;
	return __arm64_sys_ni_syscall;
}
} // namespace

#define SLOTS_10(n)                                                                     \
	slot(n), slot(n + 1), slot(n + 2), slot(n + 3), slot(n + 4), slot(n + 5),       \
		slot(n + 6), slot(n + 7), slot(n + 8), slot(n + 9)
#define SLOTS_100(n)                                                                    \
	SLOTS_10(n), SLOTS_10(n + 10), SLOTS_10(n + 20), SLOTS_10(n + 30),              \
		SLOTS_10(n + 40), SLOTS_10(n + 50), SLOTS_10(n + 60), SLOTS_10(n + 70), \
		SLOTS_10(n + 80), SLOTS_10(n + 90)

static_assert(__NR_syscalls == 441, "the initialiser of sys_call_table spells out 441 slots");

extern "C" constexpr syscall_fn_t sys_call_table[__NR_syscalls] = {
	SLOTS_100(0), SLOTS_100(100), SLOTS_100(200), SLOTS_100(300),
	SLOTS_10(400), SLOTS_10(410), SLOTS_10(420), SLOTS_10(430), slot(440),
};

namespace {
/* A short initialiser would leave null slots behind; refuse to build one. */
consteval bool every_slot_is_set()
{
	for (unsigned int nr = 0; nr < __NR_syscalls; nr++)
		if (sys_call_table[nr] != slot(nr))
			return false;
	return true;
}
static_assert(every_slot_is_set());
} // namespace
