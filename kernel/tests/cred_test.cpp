/*
 * Credential sets: what a commit does to the address space and the
 * parent-death signal, the user's process count moving with the real
 * user, release after a grace period, overrides, and the file-system
 * ordering of sets.
 */
#include <tovek/cred.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/mm_types.h>
#include <tovek/preempt.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/sched/coredump.h>
#include <tovek/sched/user.h>
#include <tovek/slab.h>
#include <tovek/user_namespace.h>
#include <uapi/tovek/sched.h>
#include "own_task.h"
#include "user_record.h"

namespace {
constexpr int PDEATH_SIGNAL = 10;

/* Borrowed as the test task's address space for the span of one commit. */
struct mm_struct_storage commit_mm = MM_STRUCT_STORAGE_INIT(commit_mm);

void set_euid(struct cred *c) { c->euid = KUIDT_INIT(1000); }
void set_egid(struct cred *c) { c->egid = KGIDT_INIT(1000); }
void set_fsuid(struct cred *c) { c->fsuid = KUIDT_INIT(1000); }
void set_fsgid(struct cred *c) { c->fsgid = KGIDT_INIT(1000); }
void set_uid(struct cred *c) { c->uid = KUIDT_INIT(1000); }
void set_suid_sgid_gid(struct cred *c)
{
	c->suid = KUIDT_INIT(1000);
	c->sgid = KGIDT_INIT(1000);
	c->gid = KGIDT_INIT(1000);
}
void drop_setgid(struct cred *c) { c->cap_permitted.cap[0] &= ~(1u << CAP_SETGID); }

/* Children of the initial namespace: one made by uid 0 (the test task's euid), one by another user. */
struct user_namespace ns_of_root = { .parent = &init_user_ns, .level = 1, .owner = GLOBAL_ROOT_UID };
struct user_namespace ns_of_other = { .parent = &init_user_ns, .level = 1, .owner = KUIDT_INIT(1000) };
void into_ns_of_root(struct cred *c) { c->user_ns = &ns_of_root; }
void into_ns_of_other(struct cred *c) { c->user_ns = &ns_of_other; }
void add_setgid(struct cred *c) { c->cap_permitted.cap[0] |= 1u << CAP_SETGID; }

struct commit_case {
	void (*before)(struct cred *); // committed first, then the state is reset
	void (*edit)(struct cred *);
	bool privilege_changes;
};

const commit_case commit_cases[] = {
	{ nullptr, set_euid, true },
	{ nullptr, set_egid, true },
	{ nullptr, set_fsuid, true },
	{ nullptr, set_fsgid, true },
	{ drop_setgid, add_setgid, true }, // permitted set grows
	{ nullptr, set_uid, false },
	{ nullptr, set_suid_sgid_gid, false },
	{ nullptr, drop_setgid, false }, // permitted set shrinks
	{ nullptr, into_ns_of_root, false }, // what its owner could give anyway
	{ nullptr, into_ns_of_other, true },
};

struct commit_run {
	const commit_case *c;
	int ret, dumpable, pdeath_signal;
};

void commit_edit(void (*edit)(struct cred *), int *ret)
{
	struct cred *cred = prepare_creds();
	if (!cred) {
		*ret = -1;
		return;
	}
	edit(cred);
	commit_mm.mm.flags = SUID_DUMP_USER;
	current->pdeath_signal = PDEATH_SIGNAL;
	// Nothing may switch to the borrowed address space: no preemption meanwhile.
	preempt_disable();
	current->mm = &commit_mm.mm;
	*ret = commit_creds(cred);
	current->mm = nullptr;
	preempt_enable();
}

void commit_in_task(void *arg)
{
	auto *r = static_cast<commit_run *>(arg);
	if (r->c->before)
		commit_edit(r->c->before, &r->ret);
	commit_edit(r->c->edit, &r->ret);
	r->dumpable = get_dumpable(&commit_mm.mm);
	r->pdeath_signal = current->pdeath_signal;
}
} // namespace

KTEST_TABLE(cred, a_change_of_privilege_resets_dumpable_and_parent_death_signal, commit_cases, c)
{
	const int saved = suid_dumpable;
	suid_dumpable = SUID_DUMP_ROOT;
	commit_run r = { .c = &c, .ret = -1, .dumpable = -1, .pdeath_signal = -1 };
	ASSERT_TRUE(run_in_own_task(commit_in_task, &r));
	suid_dumpable = saved;

	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.dumpable, c.privilege_changes ? SUID_DUMP_ROOT : SUID_DUMP_USER);
	EXPECT_EQ(r.pdeath_signal, c.privilege_changes ? 0 : PDEATH_SIGNAL);
}

namespace {
struct switch_user_run {
	kuid_t uid;
	int ret;
	int new_processes, old_processes_drop;
	bool old_cred_is_real_and_subjective;
};

void switch_user_in_task(void *arg)
{
	auto *r = static_cast<switch_user_run *>(arg);
	struct user_struct *old_user = current_user();
	const int old_before = atomic_read(&old_user->processes);
	struct user_struct *user = alloc_uid(r->uid);
	struct cred *cred = prepare_creds();
	if (!user || !cred) {
		r->ret = -1;
		return;
	}
	free_uid(cred->user);
	cred->user = user;
	cred->uid = r->uid;
	r->ret = commit_creds(cred);
	r->new_processes = atomic_read(&user->processes);
	r->old_processes_drop = old_before - atomic_read(&old_user->processes);
	r->old_cred_is_real_and_subjective = current->cred == current->real_cred && current->cred == cred;
}
} // namespace

KTEST(cred, the_process_count_moves_with_the_real_user)
{
	switch_user_run r = { .uid = KUIDT_INIT(4242), .ret = -1 };
	ASSERT_TRUE(run_in_own_task(switch_user_in_task, &r));
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.new_processes, 1);
	EXPECT_EQ(r.old_processes_drop, 1);
	EXPECT_TRUE(r.old_cred_is_real_and_subjective);
	// The task is gone; once its set is freed so is the record.
	EXPECT_TRUE(user_record_goes_away(KUIDT_INIT(4242)));
}

KTEST(cred, the_last_reference_frees_only_after_a_grace_period)
{
	const kuid_t uid = KUIDT_INIT(4343);
	struct cred *cred = prepare_creds();
	ASSERT_TRUE(cred != nullptr);
	struct user_struct *user = alloc_uid(uid);
	ASSERT_TRUE(user != nullptr);
	free_uid(cred->user);
	cred->user = user; // the set's reference is the record's only one

	get_cred(cred);
	put_cred(cred);
	EXPECT_EQ(atomic_read(&cred->usage), 1);

	rcu_read_lock();
	put_cred(cred);
	// A reader may still see the set: the record it holds stays.
	struct user_struct *seen = find_user(uid);
	EXPECT_TRUE(seen == user);
	free_uid(seen);
	rcu_read_unlock();

	rcu_barrier();
	EXPECT_TRUE(find_user(uid) == nullptr);
}

KTEST(cred, an_override_changes_only_the_subjective_set_until_reverted)
{
	struct cred *other = prepare_creds();
	ASSERT_TRUE(other != nullptr);
	other->fsuid = KUIDT_INIT(77);
	const struct cred *real = current->real_cred;

	const struct cred *old = override_creds(other);
	EXPECT_TRUE(current->cred == other);
	EXPECT_TRUE(current->real_cred == real);
	EXPECT_EQ(__kuid_val(current_fsuid()), 77u);
	EXPECT_EQ(atomic_read(&other->usage), 2);
	EXPECT_EQ(__kuid_val(task_cred_xxx(current, fsuid)), __kuid_val(real->fsuid));

	revert_creds(old);
	EXPECT_TRUE(current->cred == old);
	EXPECT_EQ(atomic_read(&other->usage), 1);
	put_cred(other);
}

KTEST(cred, get_task_cred_counts_a_reference_on_the_objective_set)
{
	const struct cred *cred = get_task_cred(current);
	EXPECT_TRUE(cred == current->real_cred);
	const int usage = atomic_read(&cred->usage);
	put_cred(cred);
	EXPECT_EQ(atomic_read(&cred->usage), usage - 1);
}

KTEST(cred, a_kernel_service_set_copies_init_cred_with_the_thread_keyring_default)
{
	struct cred *cred = prepare_kernel_cred(nullptr);
	ASSERT_TRUE(cred != nullptr);
	EXPECT_EQ(atomic_read(&cred->usage), 1);
	EXPECT_TRUE(cred->user == &root_user);
	EXPECT_TRUE(cred->group_info == &init_groups);
	EXPECT_EQ(cred->jit_keyring, 1);
	EXPECT_EQ(cred->cap_effective.cap[1], 0x1ffu);
	put_cred(cred);
}

namespace {
struct fscmp_case {
	unsigned int fsuid_a, fsuid_b, fsgid_a, fsgid_b;
	int ngroups_a, ngroups_b; // -1: no list
	unsigned int groups_a[3], groups_b[3];
	int want;
};

const fscmp_case fscmp_cases[] = {
	{ 1, 2, 0, 0, 0, 0, {}, {}, -1 },
	{ 0x80000000u, 1, 0, 0, 0, 0, {}, {}, 1 }, // unsigned
	{ 5, 5, 3, 2, 0, 0, {}, {}, 1 },
	{ 5, 5, 3, 3, -1, 0, {}, {}, -1 }, // a missing list sorts first
	{ 5, 5, 3, 3, 2, 1, { 1, 2 }, { 9 }, 1 }, // fewer groups sort first
	{ 5, 5, 3, 3, 2, 2, { 1, 3 }, { 1, 2 }, 1 },
	{ 5, 5, 3, 3, 2, 2, { 2, 3 }, { 3, 2 }, -1 }, // same ids, other order
	{ 5, 5, 3, 3, 2, 2, { 1, 0xffffff00u }, { 1, 7 }, 1 },
	{ 5, 5, 3, 3, 3, 3, { 1, 2, 3 }, { 1, 2, 3 }, 0 },
};

struct group_info *fscmp_groups(int n, const unsigned int *ids)
{
	if (n < 0)
		return nullptr;
	struct group_info *gi = groups_alloc(n);
	for (int i = 0; gi && i < n; i++)
		gi->gid[i] = KGIDT_INIT(ids[i]);
	return gi;
}
} // namespace

KTEST_TABLE(cred, cred_fscmp_orders_by_fsuid_fsgid_then_groups, fscmp_cases, c)
{
	struct cred *a = prepare_creds(), *b = prepare_creds();
	ASSERT_TRUE(a && b);
	a->fsuid = KUIDT_INIT(c.fsuid_a);
	b->fsuid = KUIDT_INIT(c.fsuid_b);
	a->fsgid = KGIDT_INIT(c.fsgid_a);
	b->fsgid = KGIDT_INIT(c.fsgid_b);
	put_group_info(a->group_info);
	put_group_info(b->group_info);
	a->group_info = fscmp_groups(c.ngroups_a, c.groups_a);
	b->group_info = fscmp_groups(c.ngroups_b, c.groups_b);

	EXPECT_EQ(cred_fscmp(a, b), c.want);
	EXPECT_EQ(cred_fscmp(b, a), -c.want);
	EXPECT_EQ(cred_fscmp(a, a), 0);
	put_cred(a);
	put_cred(b);
}

KTEST(cred, a_shared_group_list_compares_equal)
{
	struct cred *a = prepare_creds(), *b = prepare_creds();
	ASSERT_TRUE(a && b);
	EXPECT_TRUE(a->group_info == b->group_info);
	EXPECT_EQ(cred_fscmp(a, b), 0);
	put_cred(a);
	put_cred(b);
}

namespace {
/* A bare task record: copy_creds touches only its two credential pointers. */
struct task_struct *bare_task()
{
	auto *p = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	if (p)
		p->cred = p->real_cred = current->cred;
	return p;
}
} // namespace

KTEST(cred, a_new_thread_shares_its_creators_set_and_a_new_process_gets_a_copy)
{
	struct task_struct *p = bare_task();
	ASSERT_TRUE(p != nullptr);
	const struct cred *cred = current_cred();
	struct user_struct *user = current_user();
	const int usage = atomic_read(&cred->usage), processes = atomic_read(&user->processes);

	ASSERT_EQ(copy_creds(p, CLONE_THREAD), 0);
	EXPECT_TRUE(p->cred == cred && p->real_cred == cred);
	EXPECT_EQ(atomic_read(&cred->usage), usage + 2);
	EXPECT_EQ(atomic_read(&user->processes), processes + 1);
	exit_creds(p);
	atomic_dec(&user->processes);
	EXPECT_EQ(atomic_read(&cred->usage), usage);

	p->cred = p->real_cred = cred;
	ASSERT_EQ(copy_creds(p, 0), 0);
	EXPECT_TRUE(p->cred != cred && p->real_cred == p->cred);
	EXPECT_EQ(atomic_read(&p->cred->usage), 2);
	EXPECT_EQ(cred_fscmp(p->cred, cred), 0);
	EXPECT_TRUE(p->cred->user == user);
	EXPECT_EQ(atomic_read(&user->processes), processes + 1);
	exit_creds(p);
	atomic_dec(&user->processes);
	EXPECT_TRUE(p->cred == nullptr && p->real_cred == nullptr);

	// No other user namespace can be made yet: refused, nothing left counted.
	p->cred = p->real_cred = cred;
	EXPECT_EQ(copy_creds(p, CLONE_NEWUSER), -EINVAL);
	EXPECT_EQ(atomic_read(&user->processes), processes);
	EXPECT_EQ(atomic_read(&cred->usage), usage);
	kfree(p);
}
