/*
 * The identity calls through their bodies: which ids each setter may
 * change and to what, the capability sets a uid change leaves, unmapped
 * ids, the per-user record and process-limit flag that follow the real
 * uid, and the getters. Every case that changes credentials runs in a
 * process of its own, so the runner's stay as they were.
 */
#include <tovek/capability.h>
#include <tovek/cred.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_syscall.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/user.h>
#include <tovek/sys_ids.h>
#include <tovek/user_namespace.h>
#include <uapi/tovek/resource.h>
#include "../../arch/arm64/kernel/tests/el0_harness.h"
#include "process_fixture.h"

namespace {
constexpr u32 K = static_cast<u32>(-1); // leave the id as it is

struct ids {
	u32 r, e, s, fs;
};

constexpr kernel_cap_t only(int cap)
{
	kernel_cap_t set = CAP_EMPTY_SET;
	set.cap[CAP_TO_INDEX(cap)] = CAP_TO_MASK(cap);
	return set;
}

/* Makes the caller's set carry the given uids and gids and caps, with the real uid's record. */
bool assume(ids u, ids g, kernel_cap_t caps, struct user_namespace *ns = &init_user_ns)
{
	struct cred *c = prepare_creds();
	if (!c)
		return false;
	struct user_struct *up = alloc_uid(KUIDT_INIT(u.r));
	if (!up) {
		abort_creds(c);
		return false;
	}
	free_uid(c->user);
	c->user = up;
	c->uid = KUIDT_INIT(u.r);
	c->euid = KUIDT_INIT(u.e);
	c->suid = KUIDT_INIT(u.s);
	c->fsuid = KUIDT_INIT(u.fs);
	c->gid = KGIDT_INIT(g.r);
	c->egid = KGIDT_INIT(g.e);
	c->sgid = KGIDT_INIT(g.s);
	c->fsgid = KGIDT_INIT(g.fs);
	c->cap_effective = c->cap_permitted = caps;
	c->cap_inheritable = c->cap_ambient = CAP_EMPTY_SET;
	c->securebits = 0;
	c->user_ns = ns;
	commit_creds(c);
	return true;
}

ids current_uids()
{
	const struct cred *c = current_cred();
	return { __kuid_val(c->uid), __kuid_val(c->euid), __kuid_val(c->suid), __kuid_val(c->fsuid) };
}

ids current_gids()
{
	const struct cred *c = current_cred();
	return { __kgid_val(c->gid), __kgid_val(c->egid), __kgid_val(c->sgid), __kgid_val(c->fsgid) };
}

enum setter { SET, SETRE, SETRES, SETFS };

struct setter_case {
	const char *what;
	setter call;
	u32 a, b, c;
	bool privileged;
	long ret;
	ids after;
};

/* Every case starts from real 1000, effective 1001, saved 1002, file-system 1003. */
constexpr ids start = { 1000, 1001, 1002, 1003 };

const setter_case setter_cases[] = {
	{ "to the saved id: only effective and fs", SET, 1002, 0, 0, false, 0, { 1000, 1002, 1002, 1002 } },
	{ "to the real id", SET, 1000, 0, 0, false, 0, { 1000, 1000, 1002, 1000 } },
	{ "not to the effective one alone", SET, 1001, 0, 0, false, -EPERM, start },
	{ "privileged: all four", SET, 3000, 0, 0, true, 0, { 3000, 3000, 3000, 3000 } },
	{ "re: effective not the real one moves saved", SETRE, K, 1001, 0, false, 0, { 1000, 1001, 1001, 1001 } },
	{ "re: effective back to the real one keeps saved", SETRE, K, 1000, 0, false, 0,
	  { 1000, 1000, 1002, 1000 } },
	{ "re: real to the effective one moves saved", SETRE, 1001, K, 0, false, 0, { 1001, 1001, 1001, 1001 } },
	{ "re: real to the saved one", SETRE, 1002, K, 0, false, -EPERM, start },
	{ "re: effective to a stranger", SETRE, K, 3000, 0, false, -EPERM, start },
	{ "re: privileged", SETRE, 3000, 4000, 0, true, 0, { 3000, 4000, 4000, 4000 } },
	{ "res: any of the old three", SETRES, 1002, 1000, 1001, false, 0, { 1002, 1000, 1001, 1000 } },
	{ "res: a stranger as saved", SETRES, K, K, 3000, false, -EPERM, start },
	{ "res: nothing named, fs follows effective", SETRES, K, K, K, false, 0, { 1000, 1001, 1002, 1001 } },
	{ "res: privileged", SETRES, 3000, 4000, 5000, true, 0, { 3000, 4000, 5000, 4000 } },
	{ "fs: -1 reports and keeps", SETFS, K, 0, 0, false, 1003, start },
	{ "fs: to the saved id", SETFS, 1002, 0, 0, false, 1003, { 1000, 1001, 1002, 1002 } },
	{ "fs: a stranger", SETFS, 3000, 0, 0, false, 1003, start },
	{ "fs: privileged", SETFS, 3000, 0, 0, true, 1003, { 1000, 1001, 1002, 3000 } },
};

struct setter_run {
	const setter_case *c;
	bool gids;
};

void setter_body(struct ktest *t, void *arg)
{
	const auto *run = static_cast<const setter_run *>(arg);
	const setter_case &c = *run->c;
	// Privilege that is not root: the capability sets play no part here.
	kernel_cap_t caps = CAP_EMPTY_SET;
	if (c.privileged)
		caps = cap_combine(only(CAP_SETUID), only(CAP_SETGID));
	ASSERT_TRUE(assume(start, start, caps));
	const struct cred *before = current_cred();

	long ret;
	if (!run->gids) {
		switch (c.call) {
		case SET: ret = __sys_setuid(c.a); break;
		case SETRE: ret = __sys_setreuid(c.a, c.b); break;
		case SETRES: ret = __sys_setresuid(c.a, c.b, c.c); break;
		default: ret = __sys_setfsuid(c.a); break;
		}
	} else {
		switch (c.call) {
		case SET: ret = __sys_setgid(c.a); break;
		case SETRE: ret = __sys_setregid(c.a, c.b); break;
		case SETRES: ret = __sys_setresgid(c.a, c.b, c.c); break;
		default: ret = __sys_setfsgid(c.a); break;
		}
	}
	EXPECT_EQ(ret, c.ret);
	const ids got = run->gids ? current_gids() : current_uids();
	const ids other = run->gids ? current_uids() : current_gids();
	EXPECT_EQ(got.r, c.after.r);
	EXPECT_EQ(got.e, c.after.e);
	EXPECT_EQ(got.s, c.after.s);
	EXPECT_EQ(got.fs, c.after.fs);
	// The other kind of id never moves.
	EXPECT_EQ(other.r, start.r);
	EXPECT_EQ(other.e, start.e);
	EXPECT_EQ(other.s, start.s);
	EXPECT_EQ(other.fs, start.fs);
	// A refused call commits nothing.
	if (c.ret < 0 || (c.call == SETFS && c.after.fs == start.fs))
		EXPECT_TRUE(current_cred() == before);
	// The record follows the real uid.
	if (!run->gids)
		EXPECT_EQ(__kuid_val(current_user()->uid), c.after.r);
}
} // namespace

KTEST_TABLE(sys_ids, uid_setters_change_what_the_caller_may, setter_cases, c)
{
	setter_run run = { &c, false };
	ASSERT_TRUE(proc_test::run_in_parent(t, setter_body, &run));
}

KTEST_TABLE(sys_ids, gid_setters_follow_the_same_rules, setter_cases, c)
{
	setter_run run = { &c, true };
	ASSERT_TRUE(proc_test::run_in_parent(t, setter_body, &run));
}

namespace {
constexpr ids root = { 0, 0, 0, 0 };

const struct {
	const char *what;
	setter call;
} leave_root_cases[] = {
	{ "setuid", SET },
	{ "setreuid", SETRE },
	{ "setresuid", SETRES },
};

void leave_root_body(struct ktest *t, void *arg)
{
	const setter call = *static_cast<const setter *>(arg);
	ASSERT_TRUE(assume(root, root, CAP_FULL_SET));
	// An ambient capability, which must be inheritable too.
	struct cred *c = prepare_creds();
	ASSERT_TRUE(c != nullptr);
	c->cap_inheritable = c->cap_ambient = only(CAP_KILL);
	commit_creds(c);

	long ret = call == SET ? __sys_setuid(1000) :
		   call == SETRE ? __sys_setreuid(1000, 1000) :
				   __sys_setresuid(1000, 1000, 1000);
	EXPECT_EQ(ret, 0);
	const struct cred *now = current_cred();
	EXPECT_TRUE(cap_isclear(now->cap_permitted));
	EXPECT_TRUE(cap_isclear(now->cap_effective));
	EXPECT_TRUE(cap_isclear(now->cap_ambient));
	// Given up for good: root is out of reach now.
	EXPECT_EQ(__sys_setuid(0), -EPERM);
}
} // namespace

KTEST_TABLE(sys_ids, root_giving_up_uid_0_loses_its_capabilities, leave_root_cases, c)
{
	setter call = c.call;
	ASSERT_TRUE(proc_test::run_in_parent(t, leave_root_body, &call));
}

namespace {
void fsuid_caps_body(struct ktest *t, void *)
{
	ASSERT_TRUE(assume(root, root, CAP_FULL_SET));
	EXPECT_EQ(__sys_setfsuid(1000), 0);
	const struct cred *now = current_cred();
	EXPECT_EQ(now->cap_effective.cap[0], ~0x0800021fu);
	EXPECT_EQ(now->cap_effective.cap[1], CAP_LAST_U32_VALID_MASK & ~0x1u);
	EXPECT_EQ(now->cap_permitted.cap[0], CAP_FULL_SET.cap[0]);
	EXPECT_EQ(now->cap_permitted.cap[1], CAP_FULL_SET.cap[1]);
	EXPECT_EQ(__kuid_val(now->euid), 0u);

	EXPECT_EQ(__sys_setfsuid(0), 1000);
	now = current_cred();
	EXPECT_EQ(now->cap_effective.cap[0], CAP_FULL_SET.cap[0]);
	EXPECT_EQ(now->cap_effective.cap[1], CAP_FULL_SET.cap[1]);
}
} // namespace

/* A root fsuid given up takes the file-system capabilities with it, and brings them back. */
KTEST(sys_ids, setfsuid_moves_only_the_file_system_capabilities)
{
	ASSERT_TRUE(proc_test::run_in_parent(t, fsuid_caps_body));
}

namespace {
/* A namespace that maps no id at all. */
struct user_namespace unmapping_ns = { .parent = &init_user_ns, .level = 1, .owner = KUIDT_INIT(1000) };

void unmapped_body(struct ktest *t, void *)
{
	// (u32)-1 is no id at all where a call has no "unchanged".
	EXPECT_EQ(__sys_setuid(K), -EINVAL);
	EXPECT_EQ(__sys_setgid(K), -EINVAL);

	ASSERT_TRUE(assume(start, start, CAP_FULL_SET, &unmapping_ns));
	const struct cred *before = current_cred();
	EXPECT_EQ(__sys_setuid(5), -EINVAL);
	EXPECT_EQ(__sys_setreuid(K, 5), -EINVAL);
	EXPECT_EQ(__sys_setresuid(K, K, 5), -EINVAL);
	EXPECT_EQ(__sys_setregid(5, K), -EINVAL);
	EXPECT_EQ(__sys_setresgid(5, K, K), -EINVAL);
	// These never fail: the old id, as the namespace shows an unmapped one.
	EXPECT_EQ(__sys_setfsuid(5), static_cast<long>(overflowuid));
	EXPECT_EQ(__sys_setfsgid(5), static_cast<long>(overflowgid));
	EXPECT_EQ(sys_getuid(), static_cast<long>(overflowuid));
	EXPECT_EQ(sys_getegid(), static_cast<long>(overflowgid));
	EXPECT_TRUE(current_cred() == before);
}
} // namespace

/* An id the caller's namespace does not map is refused, and shown as the overflow id. */
KTEST(sys_ids, unmapped_ids_are_invalid)
{
	ASSERT_TRUE(proc_test::run_in_parent(t, unmapped_body));
}

namespace {
const struct {
	const char *what;
	setter call;
	u32 start_real, new_real;
	unsigned long limit;
	bool flag_before, flag_after;
} nproc_cases[] = {
	{ "setresuid to a user at its limit", SETRES, 0, 4343, 0, false, true },
	{ "setreuid to a user below it", SETRE, 0, 4344, RLIM_INFINITY, true, false },
	{ "setuid to a user at its limit", SET, 0, 4345, 0, false, true },
	{ "root's record has no limit", SETRES, 4346, 0, 0, true, false },
	{ "the real uid kept: the flag stays", SETRES, 0, K, 0, true, true },
};

void nproc_body(struct ktest *t, void *arg)
{
	const auto &c = *static_cast<const __typeof__(nproc_cases[0]) *>(arg);
	ASSERT_TRUE(assume({ c.start_real, 0, 0, 0 }, root, CAP_FULL_SET));
	current->signal->rlim[RLIMIT_NPROC].rlim_cur = c.limit;
	if (c.flag_before)
		current->flags |= PF_NPROC_EXCEEDED;
	else
		current->flags &= ~PF_NPROC_EXCEEDED;

	long ret = c.call == SET ? __sys_setuid(c.new_real) :
		   c.call == SETRE ? __sys_setreuid(c.new_real, K) :
				     __sys_setresuid(c.new_real, K, K);
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(!!(current->flags & PF_NPROC_EXCEEDED), c.flag_after);
	const u32 want_real = c.new_real == K ? c.start_real : c.new_real;
	EXPECT_EQ(__kuid_val(current_uid()), want_real);
	EXPECT_EQ(__kuid_val(current_user()->uid), want_real);
}
} // namespace

/* A new real uid notes whether its user is over the process limit; the call succeeds either way. */
KTEST_TABLE(sys_ids, real_uid_change_notes_the_process_limit, nproc_cases, c)
{
	ASSERT_TRUE(proc_test::run_in_parent(t, nproc_body, const_cast<void *>(static_cast<const void *>(&c))));
}

namespace {
void getters_body(struct ktest *t, void *)
{
	ASSERT_TRUE(assume({ 1000, 1001, 1002, 1003 }, { 2000, 2001, 2002, 2003 }, CAP_EMPTY_SET));
	uid_t u[3] = { 7, 7, 7 };
	gid_t g[3] = { 7, 7, 7 };
	EXPECT_EQ(ktest_syscall(__NR_getresuid, reinterpret_cast<u64>(&u[0]), reinterpret_cast<u64>(&u[1]),
				reinterpret_cast<u64>(&u[2])),
		  0);
	EXPECT_EQ(ktest_syscall(__NR_getresgid, reinterpret_cast<u64>(&g[0]), reinterpret_cast<u64>(&g[1]),
				reinterpret_cast<u64>(&g[2])),
		  0);
	for (u32 i = 0; i < 3; i++) {
		EXPECT_EQ(u[i], 1000 + i);
		EXPECT_EQ(g[i], 2000 + i);
	}
	EXPECT_EQ(ktest_syscall(__NR_getuid), 1000);
	EXPECT_EQ(ktest_syscall(__NR_geteuid), 1001);
	EXPECT_EQ(ktest_syscall(__NR_getgid), 2000);
	EXPECT_EQ(ktest_syscall(__NR_getegid), 2001);
}
} // namespace

/* The getters report the caller's own ids, through the table. */
KTEST(sys_ids, getters_report_the_callers_ids)
{
	ASSERT_TRUE(proc_test::run_in_parent(t, getters_body));
}

/* The ids go out one by one: a fault on the second is -EFAULT with the first already written. */
KTEST(sys_ids, getres_stops_at_the_first_fault)
{
	el0_user_pages pages;
	const unsigned long last = EL0_DATA_END - sizeof(u32);
	auto *first = reinterpret_cast<u32 *>(el0_user_pages::kernel_view(last));
	auto *in_page = reinterpret_cast<uid_t *>(el0_user_pages::user(last));
	auto *past_end = reinterpret_cast<uid_t *>(el0_user_pages::user(EL0_DATA_END));

	*first = 7;
	EXPECT_EQ(sys_getresuid(in_page, past_end, in_page), static_cast<long>(-EFAULT));
	EXPECT_EQ(*first, from_kuid_munged(current_user_ns(), current_uid()));
	*first = 7;
	EXPECT_EQ(sys_getresgid(in_page, in_page, past_end), static_cast<long>(-EFAULT));
	EXPECT_EQ(*first, from_kgid_munged(current_user_ns(), current_egid()));
}
