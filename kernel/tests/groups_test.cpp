/*
 * Supplementary groups: getgroups and setgroups through their bodies and
 * the table, with the size limits, unmapped ids and the capability; the
 * membership tests and the sorted search.
 */
#include <tovek/cred.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/mm_types.h>
#include <tovek/preempt.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/syscalls.h>
#include "../../arch/arm64/kernel/tests/el0_harness.h"
#include "own_task.h"

/*
 * The test tasks are kernel threads whose address limit is the kernel's,
 * so a kernel buffer stands for the user list.
 */
namespace {
constexpr int MAX_IDS = 65537;

struct setgroups_case {
	int size;
	long want;
};

const setgroups_case setgroups_cases[] = {
	{ 65536, 0 },
	{ 65537, -EINVAL },
	{ -1, -EINVAL },
	{ static_cast<int>(0x80000000u), -EINVAL },
	{ 0, 0 },
};

struct setgroups_run {
	const setgroups_case *c;
	gid_t *list;
	long ret, count_after;
	bool sorted, member_first, member_last;
};

void setgroups_in_task(void *arg)
{
	auto *r = static_cast<setgroups_run *>(arg);
	gid_t old[3] = { 7, 8, 9 };
	if (sys_setgroups(3, old)) {
		r->ret = -1000;
		return;
	}
	r->ret = sys_setgroups(r->c->size, r->list);
	r->count_after = sys_getgroups(0, nullptr);
	const struct group_info *gi = current_cred()->group_info;
	r->sorted = true;
	for (int i = 1; i < gi->ngroups; i++)
		r->sorted &= __kgid_val(gi->gid[i - 1]) <= __kgid_val(gi->gid[i]);
	r->member_first = in_group_p(KGIDT_INIT(r->list[0]));
	r->member_last = in_group_p(KGIDT_INIT(r->list[65535]));
}
} // namespace

KTEST_TABLE(groups, setgroups_takes_up_to_65536_ids_and_keeps_the_old_list_on_error, setgroups_cases, c)
{
	auto *list = static_cast<gid_t *>(kvmalloc_node(sizeof(gid_t) * MAX_IDS, GFP_KERNEL, NUMA_NO_NODE));
	ASSERT_TRUE(list != nullptr);
	// Descending, so the installed list must have been sorted.
	for (int i = 0; i < MAX_IDS; i++)
		list[i] = static_cast<gid_t>(100000 - i);
	setgroups_run r = { .c = &c, .list = list };
	bool ran = run_in_own_task(setgroups_in_task, &r);
	kvfree(list);
	ASSERT_TRUE(ran);

	EXPECT_EQ(r.ret, c.want);
	EXPECT_EQ(r.count_after, c.want ? 3L : static_cast<long>(c.size));
	EXPECT_TRUE(r.sorted);
	EXPECT_EQ(r.member_first, c.want == 0 && c.size == 65536);
	EXPECT_EQ(r.member_last, c.want == 0 && c.size == 65536);
}

namespace {
struct list_run {
	long set_ret, bad_ret, count_zero, too_small, negative, full, sys_full;
	gid_t out[8];
	gid_t untouched;
};

void get_and_set_in_task(void *arg)
{
	auto *r = static_cast<list_run *>(arg);
	gid_t ids[5] = { 30, 0x80000000u, 10, 20, 10 }; // a duplicate, and an id above 2^31
	r->set_ret = sys_setgroups(5, ids);
	gid_t unmapped[3] = { 5, static_cast<gid_t>(-1), 7 };
	r->bad_ret = sys_setgroups(3, unmapped);

	gid_t probe = 0xaaaaaaaa;
	r->count_zero = sys_getgroups(0, &probe);
	r->untouched = probe;
	r->too_small = sys_getgroups(4, r->out);
	r->negative = sys_getgroups(-1, r->out);
	memset(r->out, 0, sizeof(r->out));
	r->full = sys_getgroups(8, r->out);

	struct pt_regs regs = {};
	regs.regs[0] = 8;
	regs.regs[1] = reinterpret_cast<u64>(r->out);
	r->sys_full = sys_call_table[__NR_getgroups](&regs);
}
} // namespace

KTEST(groups, getgroups_counts_checks_the_size_and_lists_sorted_ids)
{
	list_run r = {};
	ASSERT_TRUE(run_in_own_task(get_and_set_in_task, &r));
	EXPECT_EQ(r.set_ret, 0);
	EXPECT_EQ(r.bad_ret, -EINVAL);
	EXPECT_EQ(r.count_zero, 5);
	EXPECT_EQ(r.untouched, 0xaaaaaaaau);
	EXPECT_EQ(r.too_small, -EINVAL);
	EXPECT_EQ(r.negative, -EINVAL);
	EXPECT_EQ(r.full, 5);
	EXPECT_EQ(r.sys_full, 5);
	const gid_t want[5] = { 10, 10, 20, 30, 0x80000000u };
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(r.out[i], want[i]);
	EXPECT_EQ(r.out[5], 0u);
}

namespace {
struct mm_struct_storage user_mm = MM_STRUCT_STORAGE_INIT(user_mm);

/* Without CAP_SETGID: dropped from the set, and the task looks like a user task. */
void setgroups_unprivileged(void *arg)
{
	struct cred *cred = prepare_creds();
	if (!cred) {
		*static_cast<long *>(arg) = -1000;
		return;
	}
	cred->cap_effective.cap[0] &= ~(1u << CAP_SETGID);
	commit_creds(cred);
	gid_t ids[1] = { 1 };
	preempt_disable();
	current->mm = &user_mm.mm;
	*static_cast<long *>(arg) = sys_setgroups(1, ids);
	current->mm = nullptr;
	preempt_enable();
}
} // namespace

KTEST(groups, setgroups_needs_the_setgid_capability)
{
	long ret = 0;
	ASSERT_TRUE(run_in_own_task(setgroups_unprivileged, &ret));
	EXPECT_EQ(ret, -EPERM);
	EXPECT_TRUE(sys_call_table[__NR_setgroups] == __arm64_sys_setgroups);
}

namespace {
struct membership_run {
	bool fsgid_empty, egid_via_group_p, egid_via_egroup_p, fsgid_via_egroup_p, listed, listed_e, absent;
};

void membership_in_task(void *arg)
{
	auto *r = static_cast<membership_run *>(arg);
	struct cred *cred = prepare_creds();
	if (!cred)
		return;
	cred->fsgid = KGIDT_INIT(100);
	cred->egid = KGIDT_INIT(200);
	commit_creds(cred);
	r->fsgid_empty = in_group_p(KGIDT_INIT(100));
	r->egid_via_group_p = in_group_p(KGIDT_INIT(200));
	r->egid_via_egroup_p = in_egroup_p(KGIDT_INIT(200));
	r->fsgid_via_egroup_p = in_egroup_p(KGIDT_INIT(100));
	gid_t ids[1] = { 300 };
	if (sys_setgroups(1, ids))
		return;
	r->listed = in_group_p(KGIDT_INIT(300));
	r->listed_e = in_egroup_p(KGIDT_INIT(300));
	r->absent = in_group_p(KGIDT_INIT(301));
}
} // namespace

KTEST(groups, in_group_p_tests_fsgid_and_in_egroup_p_egid)
{
	membership_run r = {};
	ASSERT_TRUE(run_in_own_task(membership_in_task, &r));
	EXPECT_TRUE(r.fsgid_empty);
	EXPECT_FALSE(r.egid_via_group_p);
	EXPECT_TRUE(r.egid_via_egroup_p);
	EXPECT_FALSE(r.fsgid_via_egroup_p);
	EXPECT_TRUE(r.listed);
	EXPECT_TRUE(r.listed_e);
	EXPECT_FALSE(r.absent);
}

KTEST(groups, the_search_finds_every_id_of_a_sorted_list_and_nothing_else)
{
	const gid_t ids[] = { 0xfffffffeu, 3, 0x80000000u, 1, 3, 9 };
	struct group_info *gi = groups_alloc(ARRAY_SIZE(ids));
	ASSERT_TRUE(gi != nullptr);
	for (size_t i = 0; i < ARRAY_SIZE(ids); i++)
		gi->gid[i] = KGIDT_INIT(ids[i]);
	groups_sort(gi);
	for (gid_t id : ids)
		EXPECT_TRUE(groups_search(gi, KGIDT_INIT(id)));
	const gid_t absent[] = { 0, 2, 4, 10, 0x7fffffffu, 0xffffffffu };
	for (gid_t id : absent)
		EXPECT_FALSE(groups_search(gi, KGIDT_INIT(id)));
	EXPECT_FALSE(groups_search(nullptr, KGIDT_INIT(1)));
	put_group_info(gi);
}

KTEST(groups, a_fault_on_the_user_list_is_efault_and_keeps_the_groups)
{
	// The runner's own set is changed here and put back at the end.
	const struct cred *saved = get_cred(current_cred());
	gid_t ids[5] = { 1, 2, 3, 4, 5 };
	ASSERT_EQ(sys_setgroups(5, ids), 0L);
	{
		el0_user_pages pages;
		// The list runs past the data page into the unmapped one.
		auto *near_end = reinterpret_cast<gid_t *>(el0_user_pages::user(EL0_DATA_END - 8));
		EXPECT_EQ(sys_getgroups(5, near_end), static_cast<long>(-EFAULT));
		EXPECT_EQ(sys_setgroups(3, near_end), static_cast<long>(-EFAULT));
	}
	EXPECT_EQ(sys_getgroups(0, nullptr), 5L);
	EXPECT_TRUE(groups_search(current_cred()->group_info, KGIDT_INIT(5)));
	commit_creds(const_cast<struct cred *>(saved));
	EXPECT_TRUE(current_cred() == saved);
}
