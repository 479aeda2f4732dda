/*
 * Per-user records: one record per uid however many tasks switch to it,
 * lookups that create nothing, and uids that share a bucket.
 */
#include <tovek/completion.h>
#include <tovek/cred.h>
#include <tovek/ktest.h>
#include <tovek/ktest_wait.h>
#include <tovek/sched.h>
#include <tovek/sched/user.h>
#include "own_task.h"
#include "user_record.h"

KTEST(uid, find_user_of_an_unknown_uid_creates_nothing)
{
	const kuid_t uid = KUIDT_INIT(5151);
	EXPECT_TRUE(find_user(uid) == nullptr);
	EXPECT_TRUE(find_user(uid) == nullptr);
	struct user_struct *up = alloc_uid(uid);
	ASSERT_TRUE(up != nullptr);
	EXPECT_EQ(refcount_read(&up->__count), 1u);
	struct user_struct *again = alloc_uid(uid);
	EXPECT_TRUE(again == up);
	EXPECT_EQ(refcount_read(&up->__count), 2u);
	free_uid(again);
	free_uid(up);
	EXPECT_FALSE(user_record_exists(uid));
	free_uid(nullptr);
}

KTEST(uid, uids_1_and_128_share_bucket_1_and_are_found_by_their_own_uid)
{
	EXPECT_EQ(uidhashentry(KUIDT_INIT(1)), 1u);
	EXPECT_EQ(uidhashentry(KUIDT_INIT(128)), 1u);
	EXPECT_EQ(uidhashentry(KUIDT_INIT(0)), 0u);
	struct user_struct *one = alloc_uid(KUIDT_INIT(1));
	struct user_struct *other = alloc_uid(KUIDT_INIT(128));
	ASSERT_TRUE(one && other);
	EXPECT_TRUE(one != other);
	struct user_struct *found = find_user(KUIDT_INIT(1));
	EXPECT_TRUE(found == one);
	free_uid(found);
	found = find_user(KUIDT_INIT(128));
	EXPECT_TRUE(found == other);
	free_uid(found);
	free_uid(one);
	EXPECT_FALSE(user_record_exists(KUIDT_INIT(1)));
	EXPECT_TRUE(user_record_exists(KUIDT_INIT(128)));
	free_uid(other);
}

KTEST(uid, root_is_in_the_table_from_the_start)
{
	struct user_struct *root = find_user(GLOBAL_ROOT_UID);
	EXPECT_TRUE(root == &root_user);
	free_uid(root);
	EXPECT_TRUE(current_user() == &root_user);
}

namespace {
constexpr uid_t SHARED_UID = 6161;

struct switcher {
	struct completion switched, release;
	struct user_struct *user;
	int ret;
};

/* Switches the real uid to SHARED_UID as set-uid would, then stays until released. */
void switch_and_stay(void *arg)
{
	auto *s = static_cast<switcher *>(arg);
	s->ret = -1;
	struct cred *cred = prepare_creds();
	struct user_struct *user = alloc_uid(KUIDT_INIT(SHARED_UID));
	if (cred && user) {
		free_uid(cred->user);
		cred->user = user;
		cred->uid = cred->euid = cred->suid = cred->fsuid = KUIDT_INIT(SHARED_UID);
		s->ret = commit_creds(cred);
		s->user = current_user();
	} else {
		free_uid(user);
		if (cred)
			abort_creds(cred);
	}
	complete(&s->switched);
	wait_for_completion(&s->release);
}
} // namespace

KTEST(uid, two_tasks_switching_to_one_uid_share_one_record)
{
	switcher s[2];
	struct task_struct *p[2];
	for (int i = 0; i < 2; i++) {
		init_completion(&s[i].switched);
		init_completion(&s[i].release);
		s[i].user = nullptr;
		p[i] = ktask_create(switch_and_stay, &s[i], "ktest-setuid", 0);
		ASSERT_TRUE(p[i] != nullptr);
	}
	// Both start together, so the two may race to make the record.
	ktask_start(p[0]);
	ktask_start(p[1]);
	for (auto &one : s)
		wait_for_completion(&one.switched);

	EXPECT_EQ(s[0].ret, 0);
	EXPECT_EQ(s[1].ret, 0);
	EXPECT_TRUE(s[0].user && s[0].user == s[1].user);
	if (s[0].user) {
		EXPECT_EQ(refcount_read(&s[0].user->__count), 2u);
		EXPECT_EQ(atomic_read(&s[0].user->processes), 2);
	}

	for (int i = 0; i < 2; i++) {
		complete(&s[i].release);
		ASSERT_TRUE(ktask_wait_dead(p[i], 5000));
		ktask_free(p[i]);
	}
	EXPECT_TRUE(user_record_goes_away(KUIDT_INIT(SHARED_UID)));
}
