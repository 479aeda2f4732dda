/*
 * System-call dispatch driven with a fake frame: the number check, the
 * frame fields it records, the work-bit path and the table itself. A
 * number without a call answers -ENOSYS; gettimeofday, a call that has
 * landed, tells which number dispatch really used.
 */
#include <asm/exception.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/sched.h>
#include <tovek/string.h>
#include <tovek/syscalls.h>

namespace {
constexpr u64 x0_pattern = 0x0123456789abcdefULL;

/* A user frame with recognisable x0-x7, entered with number x8. */
void fill_frame(struct pt_regs *regs, u64 x8)
{
	memset(regs, 0, sizeof(*regs));
	regs->regs[0] = x0_pattern;
	for (int i = 1; i < 8; i++)
		regs->regs[i] = 0x1111111111111111ULL * i;
	regs->regs[8] = x8;
	regs->syscallno = NO_SYSCALL;
}

/* do_el0_svc opens process context (DAIF = 0); give back what we had. */
void call_svc(struct pt_regs *regs)
{
	unsigned long daif = local_daif_save_flags();

	do_el0_svc(regs);
	local_daif_restore(daif);
}

void expect_preserved(struct ktest *t, const struct pt_regs *regs, u64 x8)
{
	EXPECT_EQ(regs->orig_x0, x0_pattern);
	for (int i = 1; i < 8; i++)
		EXPECT_EQ(regs->regs[i], 0x1111111111111111ULL * i);
	EXPECT_EQ(regs->regs[8], x8);
	EXPECT_EQ(regs->pstate, 0ULL);
}

const struct {
	u64 x8;
	s32 syscallno;
} number_cases[] = {
	{ 441, 441 },                      // one past the table
	{ 0xffffffffULL, -1 },             // -1: above the table as unsigned
	{ 0x80000000ULL, INT32_MIN },  // negative, far above the table
	{ 42, 42 },                        // unassigned
	{ 288, 288 },                      // pkey_mprotect, left out
	{ 425, 425 },                      // io_uring_setup, left out
	{ 440, 440 },                      // last slot
};
} // namespace

KTEST_TABLE(syscall, number_reaches_slot_or_enosys, number_cases, c)
{
	struct pt_regs regs;

	fill_frame(&regs, c.x8);
	call_svc(&regs);
	EXPECT_EQ(regs.syscallno, c.syscallno);
	EXPECT_EQ(static_cast<long>(regs.regs[0]), -ENOSYS);
	expect_preserved(t, &regs, c.x8);
}

/*
 * Only the low 32 bits of x8 name the call. Each row's low half is
 * gettimeofday, which with both pointers NULL answers 0: a dispatch that
 * looked at all 64 bits would find no such call and answer -ENOSYS.
 * With a work bit set the number comes back through the entry work.
 */
namespace {
const struct {
	u64 x8;
	int flag; // -1: no work bit
} upper_half_cases[] = {
	{ __NR_gettimeofday, -1 },         // the call itself answers 0
	{ (1ULL << 32) | __NR_gettimeofday, -1 },
	{ 0xffffffff00000000ULL | __NR_gettimeofday, -1 },
	{ 0x8000000000000000ULL | __NR_gettimeofday, -1 },
	{ (1ULL << 32) | __NR_gettimeofday, TF_NOHZ },
	{ 0xffffffff00000000ULL | __NR_gettimeofday, TF_SYSCALL_TRACEPOINT },
};
} // namespace

KTEST_TABLE(syscall, upper_half_of_x8_is_ignored, upper_half_cases, c)
{
	struct pt_regs regs;

	fill_frame(&regs, c.x8);
	regs.regs[0] = 0; // tv
	regs.regs[1] = 0; // tz
	if (c.flag >= 0)
		set_thread_flag(c.flag);
	call_svc(&regs);
	if (c.flag >= 0)
		clear_thread_flag(c.flag);
	EXPECT_EQ(regs.syscallno, __NR_gettimeofday);
	EXPECT_EQ(static_cast<long>(regs.regs[0]), 0L);
	EXPECT_EQ(regs.orig_x0, 0ULL);
	EXPECT_EQ(regs.regs[8], c.x8);
}

namespace {
const struct {
	int flag;
	u64 x8;
	long x0; // expected result
} work_cases[] = {
	// With work pending the call still runs and still answers -ENOSYS.
	{ TF_NOHZ, 63, -ENOSYS },
	{ TF_SYSCALL_TRACE, 63, -ENOSYS }, // x7 comes back as it was
	{ TF_SYSCALL_AUDIT, 63, -ENOSYS },
	{ TF_SYSCALL_TRACEPOINT, 63, -ENOSYS },
	{ TF_SYSCALL_TRACEPOINT, 441, -ENOSYS },
	{ TF_SECCOMP, 63, -ENOSYS }, // refused: no filter can vouch for it
	// Number -1 is skipped by the entry work but answers -ENOSYS.
	{ TF_SYSCALL_TRACEPOINT, 0xffffffffULL, -ENOSYS },
	{ TF_SYSCALL_TRACE, 0xffffffffULL, -ENOSYS },
	{ TF_NOHZ, 0xffffffffULL, -ENOSYS },
	// Emulation skips the call: x0 keeps its value, except for -1.
	{ TF_SYSCALL_EMU, 63, static_cast<long>(x0_pattern) },
	{ TF_SYSCALL_EMU, 0xffffffffULL, -ENOSYS },
};
} // namespace

KTEST_TABLE(syscall, work_bits_keep_the_result, work_cases, c)
{
	struct pt_regs regs;

	fill_frame(&regs, c.x8);
	set_thread_flag(c.flag);
	call_svc(&regs);
	clear_thread_flag(c.flag);
	EXPECT_EQ(regs.syscallno, static_cast<s32>(static_cast<u32>(c.x8)));
	EXPECT_EQ(static_cast<long>(regs.regs[0]), c.x0);
	expect_preserved(t, &regs, c.x8);
}

KTEST(syscall, table_holds_ni_entries)
{
	static const unsigned int left_out[] = { 288, 289, 290, 425, 426, 427 };
	// Calls whose owners have landed: their own tests check them.
	static const unsigned int wired[] = {
		__NR_syslog, __NR_gettimeofday, __NR_settimeofday, __NR_membarrier,
		__NR_exit, __NR_exit_group, __NR_waitid, __NR_wait4,
		__NR_getgroups, __NR_setgroups, __NR_clone, __NR_set_tid_address,
		__NR_unshare, __NR_capget, __NR_capset, __NR_setpgid,
		__NR_getpgid, __NR_getsid, __NR_setsid, __NR_newuname,
		__NR_sethostname, __NR_setdomainname, __NR_umask, __NR_getpid,
		__NR_getppid, __NR_gettid, __NR_setregid, __NR_setgid,
		__NR_setreuid, __NR_setuid, __NR_setresuid, __NR_getresuid,
		__NR_setresgid, __NR_getresgid, __NR_setfsuid, __NR_setfsgid,
		__NR_getuid, __NR_geteuid, __NR_getgid, __NR_getegid,
		__NR_setpriority, __NR_getpriority, __NR_getcpu, __NR_sysinfo,
		__NR_getrlimit, __NR_setrlimit, __NR_prlimit64, __NR_getrusage,
		__NR_times };
	const unsigned long ni = reinterpret_cast<unsigned long>(&sys_ni_syscall);
	const unsigned long arm64_ni = reinterpret_cast<unsigned long>(&__arm64_sys_ni_syscall);
	struct pt_regs regs;

	static_assert(ARRAY_SIZE(sys_call_table) == 441);
	ASSERT_TRUE(ni != arm64_ni);
	fill_frame(&regs, 0);
	for (unsigned int nr = 0; nr < ARRAY_SIZE(sys_call_table); nr++) {
		bool is_left_out = false, is_wired = false;

		for (unsigned int l : left_out)
			is_left_out |= l == nr;
		for (unsigned int w : wired)
			is_wired |= w == nr;
		if (is_wired)
			continue;
		t->row = nr;
		EXPECT_EQ(reinterpret_cast<unsigned long>(sys_call_table[nr]), is_left_out ? ni : arm64_ni);
		EXPECT_EQ(sys_call_table[nr](&regs), static_cast<long>(-ENOSYS));
	}
	t->row = -1;
}

namespace {
struct {
	unsigned int fd;
	long offset;
	const char *buf;
	u16 half;
	int sign;
	unsigned long count;
} probe_seen;

int probe_call(unsigned int fd, long offset, const char *buf, u16 half, int sign, unsigned long count)
{
	probe_seen = { fd, offset, buf, half, sign, count };
	return -EINVAL;
}
} // namespace

SYSCALL_WRAPPER(ktest_probe, probe_call)

/* Each parameter comes from its own register, cut to the parameter's type. */
KTEST(syscall, wrapper_converts_each_argument)
{
	static const char buf[] = "buffer";
	struct pt_regs regs;

	memset(&regs, 0, sizeof(regs));
	regs.regs[0] = 0xdeadbeef00000007ULL;
	regs.regs[1] = static_cast<u64>(-5L);
	regs.regs[2] = reinterpret_cast<u64>(buf);
	regs.regs[3] = 0x12345;
	regs.regs[4] = 0x00000001fffffffeULL;
	regs.regs[5] = 0xfedcba9876543210ULL;
	regs.regs[6] = 0x66;
	EXPECT_EQ(__arm64_sys_ktest_probe(&regs), static_cast<long>(-EINVAL));
	EXPECT_EQ(probe_seen.fd, 7U);
	EXPECT_EQ(probe_seen.offset, -5L);
	EXPECT_TRUE(probe_seen.buf == buf);
	EXPECT_EQ(probe_seen.half, 0x2345);
	EXPECT_EQ(probe_seen.sign, -2);
	EXPECT_EQ(probe_seen.count, 0xfedcba9876543210ULL);
}
