/*
 * The capability module's rules: holding a capability across user
 * namespaces, the changes capset allows, the capability side of the
 * ptrace access check, and what a uid change does to the sets.
 */
#include <tovek/capability.h>
#include <tovek/cred.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ptrace.h>
#include <tovek/security.h>
#include <tovek/string.h>
#include <tovek/user_namespace.h>
#include <uapi/tovek/securebits.h>
#include "../../kernel/tests/cred_fixture.h"

namespace {

/* init_user_ns <- child (owned by 1000) <- grandchild (owned by 5); init <- sibling (owned by 2000). */
struct user_namespace child_ns = { .parent = &init_user_ns, .level = 1, .owner = KUIDT_INIT(1000) };
struct user_namespace grandchild_ns = { .parent = &child_ns, .level = 2, .owner = KUIDT_INIT(5) };
struct user_namespace sibling_ns = { .parent = &init_user_ns, .level = 1, .owner = KUIDT_INIT(2000) };

constexpr kernel_cap_t only(int cap)
{
	kernel_cap_t set = CAP_EMPTY_SET;
	set.cap[CAP_TO_INDEX(cap)] = CAP_TO_MASK(cap);
	return set;
}

constexpr kernel_cap_t bits(u32 low, u32 high = 0)
{
	return { { low, high } };
}

} // namespace

static const struct {
	const char *what;
	struct user_namespace *cred_ns;
	uid_t euid;
	bool has_cap;
	struct user_namespace *target;
	int ret;
} walks[] = {
	{ "own namespace: the effective set has it", &init_user_ns, 1000, true, &init_user_ns, 0 },
	{ "own namespace: the effective set lacks it", &init_user_ns, 0, false, &init_user_ns, -EPERM },
	{ "the creator holds everything in its child", &init_user_ns, 1000, false, &child_ns, 0 },
	{ "and in the child's children", &init_user_ns, 1000, false, &grandchild_ns, 0 },
	{ "another user's child grants nothing", &init_user_ns, 1000, false, &sibling_ns, -EPERM },
	{ "but the effective set still counts there", &init_user_ns, 1000, true, &sibling_ns, 0 },
	{ "a child's capability does not reach its parent", &child_ns, 0, true, &init_user_ns, -EPERM },
	{ "nor a sibling", &child_ns, 2000, true, &sibling_ns, -EPERM },
	{ "inside the child its effective set decides", &child_ns, 0, true, &child_ns, 0 },
	{ "owner of the grandchild in the child", &child_ns, 5, false, &grandchild_ns, 0 },
};

KTEST_TABLE(commoncap, cap_capable_walks_user_namespaces, walks, c)
{
	test_cred cred(c.euid, c.euid, c.has_cap ? only(CAP_SYS_ADMIN) : CAP_EMPTY_SET);
	cred.cred.user_ns = c.cred_ns;
	EXPECT_EQ(cap_capable(&cred.cred, c.target, CAP_SYS_ADMIN, CAP_OPT_NONE), c.ret);
	EXPECT_EQ(cap_capable(&cred.cred, c.target, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT), c.ret);
}

static const struct {
	const char *what;
	bool setpcap;
	kernel_cap_t effective, inheritable, permitted;
	int ret;
	bool ambient_kept;
} capsets[] = {
	// The old sets: permitted 0x7, inheritable 0x9, bounding 0x3f, ambient 0x1.
	{ "dropping permitted bits", false, bits(0x1), bits(0x9), bits(0x3), 0, true },
	{ "raising a permitted bit", false, bits(0x1), bits(0x9), bits(0xf), -EPERM },
	{ "an upper permitted bit", false, bits(0), bits(0x9), bits(0x7, 0x1), -EPERM },
	{ "effective outside the new permitted set", false, bits(0x4), bits(0x9), bits(0x3), -EPERM },
	{ "inheritable from the permitted set", false, bits(0), bits(0xb), bits(0x7), 0, true },
	{ "inheritable from the bounding set needs CAP_SETPCAP", false, bits(0), bits(0x19), bits(0x7), -EPERM },
	{ "with CAP_SETPCAP it may", true, bits(0), bits(0x19), bits(0x7), 0, true },
	{ "never outside the bounding set", true, bits(0), bits(0x49), bits(0x7), -EPERM },
	{ "an ambient bit leaves with its inheritable bit", false, bits(0), bits(0x8), bits(0x7), 0, false },
	{ "and with its permitted bit", false, bits(0), bits(0x9), bits(0x6), 0, false },
};

KTEST_TABLE(commoncap, cap_capset_rules, capsets, c)
{
	kernel_cap_t permitted = bits(0x7);
	if (c.setpcap)
		cap_raise(permitted, CAP_SETPCAP);
	test_cred old(1000, 1000, permitted);
	old.cred.cap_inheritable = bits(0x9);
	old.cred.cap_bset = bits(0x3f);
	old.cred.cap_ambient = bits(0x1);
	scoped_cred as(&old.cred);

	// A caller with CAP_SETPCAP keeps it.
	kernel_cap_t want_permitted = c.permitted;
	if (c.setpcap)
		cap_raise(want_permitted, CAP_SETPCAP);
	test_cred next(1000, 1000, CAP_EMPTY_SET);
	memcpy(static_cast<void *>(&next.cred), &old.cred, sizeof(next.cred));
	EXPECT_EQ(cap_capset(&next.cred, &old.cred, &c.effective, &c.inheritable, &want_permitted), c.ret);
	EXPECT_EQ(security_capset(&next.cred, &old.cred, &c.effective, &c.inheritable, &want_permitted), c.ret);
	if (c.ret)
		return;
	EXPECT_TRUE(!memcmp(&next.cred.cap_effective, &c.effective, sizeof(kernel_cap_t)));
	EXPECT_TRUE(!memcmp(&next.cred.cap_inheritable, &c.inheritable, sizeof(kernel_cap_t)));
	EXPECT_TRUE(!memcmp(&next.cred.cap_permitted, &want_permitted, sizeof(kernel_cap_t)));
	EXPECT_EQ(next.cred.cap_ambient.cap[0], c.ambient_kept ? 0x1u : 0u);
}

static const struct {
	const char *what;
	unsigned int mode;
	kernel_cap_t caller_effective, caller_permitted, target_permitted;
	int ret;
} ptrace_caps[] = {
	{ "real ids compare the permitted set", PTRACE_MODE_READ_REALCREDS, bits(0), bits(0x3), bits(0x1), 0 },
	{ "file-system ids compare the effective set", PTRACE_MODE_READ_FSCREDS, bits(0), bits(0x3), bits(0x1), -EPERM },
	{ "an effective superset", PTRACE_MODE_ATTACH_FSCREDS, bits(0x1), bits(0x3), bits(0x1), 0 },
	{ "a target holding more", PTRACE_MODE_ATTACH_REALCREDS, bits(0x1), bits(0x1), bits(0x3), -EPERM },
	{ "CAP_SYS_PTRACE over the target", PTRACE_MODE_ATTACH_REALCREDS, only(CAP_SYS_PTRACE),
	  only(CAP_SYS_PTRACE), bits(0x3), 0 },
};

KTEST_TABLE(commoncap, ptrace_access_needs_the_targets_capabilities, ptrace_caps, c)
{
	test_cred caller(1000, 1000, c.caller_permitted), target(1000, 1000, c.target_permitted);
	caller.cred.cap_effective = c.caller_effective;
	struct task_struct task;
	memset(static_cast<void *>(&task), 0, sizeof(task));
	task.real_cred = task.cred = &target.cred;
	scoped_cred as(&caller.cred);
	EXPECT_EQ(cap_ptrace_access_check(&task, c.mode), c.ret);
	EXPECT_EQ(security_ptrace_access_check(&task, c.mode), c.ret);
}

/* A target in another user namespace is never covered by the set comparison. */
KTEST(commoncap, ptrace_access_across_namespaces_needs_the_capability_there)
{
	test_cred caller(1000, 1000, bits(0x3)), target(1000, 1000, CAP_EMPTY_SET);
	target.cred.user_ns = &sibling_ns;
	struct task_struct task;
	memset(static_cast<void *>(&task), 0, sizeof(task));
	task.real_cred = task.cred = &target.cred;
	{
		scoped_cred as(&caller.cred);
		EXPECT_EQ(cap_ptrace_access_check(&task, PTRACE_MODE_READ_REALCREDS), -EPERM);
	}
	// The creator of the namespace holds CAP_SYS_PTRACE in it.
	caller.cred.euid = KUIDT_INIT(2000);
	scoped_cred as(&caller.cred);
	EXPECT_EQ(cap_ptrace_access_check(&task, PTRACE_MODE_READ_REALCREDS), 0);
}

namespace {
constexpr kernel_cap_t fs_caps = { { 0x0800021f, 0x1 } };
constexpr kernel_cap_t all_but_fs_caps = { { ~0x0800021fu, CAP_LAST_U32_VALID_MASK & ~0x1u } };

struct uids {
	uid_t r, e, s, fs;
};
} // namespace

/* Permitted is full and ambient holds CAP_KILL before each change; effective is given per row. */
static const struct {
	const char *what;
	uids old_ids, new_ids;
	unsigned int securebits;
	int kind;
	kernel_cap_t effective;
	int ret;
	kernel_cap_t want_permitted, want_effective, want_ambient;
} setuid_fixups[] = {
	{ "leaving root everywhere drops all sets", { 0, 0, 0, 0 }, { 1000, 1000, 1000, 1000 }, 0, LSM_SETID_RES,
	  CAP_FULL_SET, 0, CAP_EMPTY_SET, CAP_EMPTY_SET, CAP_EMPTY_SET },
	{ "keep-caps keeps the permitted set only", { 0, 0, 0, 0 }, { 1000, 1000, 1000, 1000 }, SECBIT_KEEP_CAPS,
	  LSM_SETID_ID, CAP_FULL_SET, 0, CAP_FULL_SET, CAP_EMPTY_SET, CAP_EMPTY_SET },
	{ "no-setuid-fixup changes nothing", { 0, 0, 0, 0 }, { 1000, 1000, 1000, 1000 }, SECBIT_NO_SETUID_FIXUP,
	  LSM_SETID_RE, CAP_FULL_SET, 0, CAP_FULL_SET, CAP_FULL_SET, only(CAP_KILL) },
	{ "a saved root keeps permitted; effective leaves with euid", { 0, 0, 0, 0 }, { 0, 1000, 0, 1000 }, 0,
	  LSM_SETID_RES, CAP_FULL_SET, 0, CAP_FULL_SET, CAP_EMPTY_SET, only(CAP_KILL) },
	{ "euid back to root raises effective to permitted", { 0, 1000, 0, 1000 }, { 0, 0, 0, 0 }, 0,
	  LSM_SETID_RE, CAP_EMPTY_SET, 0, CAP_FULL_SET, CAP_FULL_SET, only(CAP_KILL) },
	{ "fsuid out of root drops only the file-system set", { 0, 0, 0, 0 }, { 0, 0, 0, 1000 }, 0, LSM_SETID_FS,
	  CAP_FULL_SET, 0, CAP_FULL_SET, all_but_fs_caps, only(CAP_KILL) },
	{ "fsuid into root raises the file-system set", { 0, 0, 0, 1000 }, { 0, 0, 0, 0 }, 0, LSM_SETID_FS,
	  CAP_EMPTY_SET, 0, CAP_FULL_SET, fs_caps, only(CAP_KILL) },
	{ "no-setuid-fixup also holds for fsuid", { 0, 0, 0, 0 }, { 0, 0, 0, 1000 }, SECBIT_NO_SETUID_FIXUP,
	  LSM_SETID_FS, CAP_FULL_SET, 0, CAP_FULL_SET, CAP_FULL_SET, only(CAP_KILL) },
	{ "an unknown kind", { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, 0, 3, CAP_FULL_SET, -EINVAL, CAP_FULL_SET,
	  CAP_FULL_SET, only(CAP_KILL) },
};

KTEST_TABLE(commoncap, task_fix_setuid_follows_root, setuid_fixups, c)
{
	auto set = [&c](struct cred *cr, const uids &u) {
		cr->uid = KUIDT_INIT(u.r);
		cr->euid = KUIDT_INIT(u.e);
		cr->suid = KUIDT_INIT(u.s);
		cr->fsuid = KUIDT_INIT(u.fs);
		cr->securebits = c.securebits;
		cr->cap_permitted = CAP_FULL_SET;
		cr->cap_inheritable = only(CAP_KILL);
		cr->cap_ambient = only(CAP_KILL);
		cr->cap_effective = c.effective;
	};
	test_cred old_cred(0, 0, CAP_FULL_SET), new_cred(0, 0, CAP_FULL_SET);
	set(&old_cred.cred, c.old_ids);
	set(&new_cred.cred, c.new_ids);

	EXPECT_EQ(cap_task_fix_setuid(&new_cred.cred, &old_cred.cred, c.kind), c.ret);
	for (int w = 0; w < 2; w++) {
		EXPECT_EQ(new_cred.cred.cap_permitted.cap[w], c.want_permitted.cap[w]);
		EXPECT_EQ(new_cred.cred.cap_effective.cap[w], c.want_effective.cap[w]);
		EXPECT_EQ(new_cred.cred.cap_ambient.cap[w], c.want_ambient.cap[w]);
	}
}
