/*
 * setpriority and getpriority: the selectors, the clamp, who may lower
 * or raise whose nice value, and what getpriority reports. Cases that
 * change a nice value or credentials run in a parent process of their own.
 */
#include <tovek/capability.h>
#include <tovek/cred.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_syscall.h>
#include <tovek/pid.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/user.h>
#include <tovek/syscalls.h>
#include <tovek/wait_child.h>
#include <uapi/tovek/resource.h>

#include "process_fixture.h"

namespace {

/* The caller becomes uid (with a user record of its own) holding only caps. */
bool become_user(uid_t uid, kernel_cap_t caps)
{
	struct cred *c = prepare_creds();
	if (!c)
		return false;
	struct user_struct *u = alloc_uid(KUIDT_INIT(uid));
	if (!u) {
		abort_creds(c);
		return false;
	}
	free_uid(c->user);
	c->user = u;
	c->uid = c->euid = c->suid = c->fsuid = KUIDT_INIT(uid);
	c->cap_effective = c->cap_permitted = caps;
	commit_creds(c);
	return true;
}

kernel_cap_t only(int cap)
{
	kernel_cap_t caps = CAP_EMPTY_SET;
	cap_raise(caps, cap);
	return caps;
}

/* A process or thread that takes on a user, then sleeps until released. */
struct sleeper {
	uid_t uid;	     // 0: keep the parent's credentials
	kernel_cap_t caps;
	int ready, go;
};

long sleeper_main(void *arg)
{
	auto *s = static_cast<struct sleeper *>(arg);
	if (s->uid && !become_user(s->uid, s->caps))
		return 1;
	WRITE_ONCE(s->ready, 1);
	proc_test::wait_for(&s->go);
	return 0;
}

bool wait_ready(struct sleeper *s)
{
	return ktest_wait_until([s] { return READ_ONCE(s->ready) != 0; }, 10000);
}

/* Releases a forked sleeper process and reaps it. */
void end_process(struct sleeper *s, struct task_struct *p)
{
	WRITE_ONCE(s->go, 1);
	int status;
	kernel_wait4(task_pid_nr(p), &status, 0, nullptr);
	put_task_struct(p);
}

void end_thread(struct sleeper *s, struct task_struct *p)
{
	WRITE_ONCE(s->go, 1);
	proc_test::wait_gone(p);
	put_task_struct(p);
}

} // namespace

KTEST(sys_prio, selectors_outside_0_to_2_are_invalid)
{
	static const int bad_which[] = { -1, 3 };
	for (int which : bad_which) {
		EXPECT_EQ(sys_setpriority(which, 0, 0), static_cast<long>(-EINVAL));
		EXPECT_EQ(sys_getpriority(which, 0), static_cast<long>(-EINVAL));
	}
	// Nothing matches: no such process, no such group, a user nobody runs as.
	EXPECT_EQ(ktest_syscall(__NR_setpriority, PRIO_PROCESS, 0x3ffffff0, 0), static_cast<long>(-ESRCH));
	EXPECT_EQ(ktest_syscall(__NR_getpriority, PRIO_PGRP, 0x3ffffff0), static_cast<long>(-ESRCH));
	EXPECT_EQ(sys_getpriority(PRIO_USER, 424299), static_cast<long>(-ESRCH));
	EXPECT_EQ(sys_setpriority(PRIO_USER, 424299, 0), static_cast<long>(-ESRCH));
}

namespace {
const struct clamp_case {
	int requested, nice;
} clamp_cases[] = {
	{ 100, 19 }, { 19, 19 }, { 5, 5 }, { -20, -20 }, { -100, -20 },
};

void clamp_in_parent(struct ktest *t, void *arg)
{
	const auto &c = *static_cast<const struct clamp_case *>(arg);
	EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 0, c.requested), 0L);
	EXPECT_EQ(task_nice(current), c.nice);
	// getpriority's scale: nice 19 is 1, nice -20 is 40.
	EXPECT_EQ(sys_getpriority(PRIO_PROCESS, 0), 20L - c.nice);
	EXPECT_EQ(sys_getpriority(PRIO_PROCESS, task_pid_vnr(current)), 20L - c.nice);
}
} // namespace

KTEST_TABLE(sys_prio, nice_is_clamped_to_minus_20_to_19, clamp_cases, c)
{
	ASSERT_TRUE(proc_test::run_in_parent(t, clamp_in_parent, const_cast<struct clamp_case *>(&c)));
}

namespace {
void nice_limit_case(struct ktest *t, void *)
{
	ASSERT_EQ(sys_setpriority(PRIO_PROCESS, 0, 10), 0L);
	// RLIMIT_NICE 15 lets the process go down to nice 5 by itself.
	current->signal->rlim[RLIMIT_NICE].rlim_cur = 15;
	ASSERT_TRUE(become_user(424201, CAP_EMPTY_SET));

	EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 0, 4), static_cast<long>(-EACCES));
	EXPECT_EQ(task_nice(current), 10);
	EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 0, 5), 0L);
	EXPECT_EQ(task_nice(current), 5);
	// Lowering one's priority needs no limit.
	EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 0, 12), 0L);
	EXPECT_EQ(task_nice(current), 12);

	// CAP_SYS_NICE goes past the limit.
	ASSERT_TRUE(become_user(424201, only(CAP_SYS_NICE)));
	EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 0, -20), 0L);
	EXPECT_EQ(sys_getpriority(PRIO_PROCESS, 0), 40L);
}
} // namespace

KTEST(sys_prio, raising_priority_past_the_nice_limit_needs_sys_nice)
{
	ASSERT_TRUE(proc_test::run_in_parent(t, nice_limit_case));
}

namespace {
/*
 * A process of another user may not be touched without CAP_SYS_NICE; one
 * of the same user with capabilities the caller lacks neither.
 */
void other_owner_case(struct ktest *t, void *)
{
	struct sleeper root_child = { .uid = 0 };
	struct sleeper richer_child = { .uid = 424202, .caps = only(CAP_SYS_ADMIN) };
	struct task_struct *rp = proc_test::fork_process(sleeper_main, &root_child);
	ASSERT_TRUE(rp != nullptr);
	struct task_struct *cp = proc_test::fork_process(sleeper_main, &richer_child);
	if (!cp) {
		end_process(&root_child, rp);
		ASSERT_TRUE(cp != nullptr);
	}
	if (EXPECT_TRUE(wait_ready(&root_child) && wait_ready(&richer_child))) {
		pid_t root_pid = task_pid_vnr(rp), richer_pid = task_pid_vnr(cp);
		int root_nice = task_nice(rp), richer_nice = task_nice(cp);

		EXPECT_TRUE(become_user(424202, CAP_EMPTY_SET));
		EXPECT_EQ(sys_setpriority(PRIO_PROCESS, root_pid, 15), static_cast<long>(-EPERM));
		EXPECT_EQ(task_nice(rp), root_nice);
		// Same uid, but the target holds CAP_SYS_ADMIN and the caller does not.
		EXPECT_EQ(sys_setpriority(PRIO_PROCESS, richer_pid, 15), static_cast<long>(-EPERM));
		EXPECT_EQ(task_nice(cp), richer_nice);
		// Reading is not refused.
		EXPECT_EQ(sys_getpriority(PRIO_PROCESS, root_pid), 20L - root_nice);

		EXPECT_TRUE(become_user(424202, only(CAP_SYS_NICE)));
		EXPECT_EQ(sys_setpriority(PRIO_PROCESS, root_pid, 15), 0L);
		EXPECT_EQ(task_nice(rp), 15);
		EXPECT_EQ(sys_setpriority(PRIO_PROCESS, richer_pid, 15), 0L);
		EXPECT_EQ(task_nice(cp), 15);
	}
	end_process(&root_child, rp);
	end_process(&richer_child, cp);
}
} // namespace

KTEST(sys_prio, another_users_process_needs_sys_nice)
{
	ASSERT_TRUE(proc_test::run_in_parent(t, other_owner_case));
}

namespace {
/* Every thread of every process of the user, and of nobody else. */
void user_selector_case(struct ktest *t, void *)
{
	struct sleeper other = { .uid = 0 };
	struct task_struct *op = proc_test::fork_process(sleeper_main, &other);
	ASSERT_TRUE(op != nullptr);
	ASSERT_TRUE(become_user(424203, CAP_EMPTY_SET));
	struct sleeper child = {}, thread = {};
	struct task_struct *cp = proc_test::fork_process(sleeper_main, &child);
	struct task_struct *tp = proc_test::fork_thread(sleeper_main, &thread);
	if (EXPECT_TRUE(cp && tp && wait_ready(&child) && wait_ready(&thread) && wait_ready(&other))) {
		int other_nice = task_nice(op);
		EXPECT_EQ(sys_setpriority(PRIO_USER, 424203, 7), 0L);
		EXPECT_EQ(task_nice(current), 7);
		EXPECT_EQ(task_nice(cp), 7);
		EXPECT_EQ(task_nice(tp), 7);
		EXPECT_EQ(task_nice(op), other_nice);

		// who 0 is the caller's own uid; the highest priority found wins.
		EXPECT_EQ(sys_setpriority(PRIO_PROCESS, task_pid_vnr(tp), 9), 0L);
		EXPECT_EQ(sys_getpriority(PRIO_USER, 0), 13L);
		EXPECT_EQ(sys_setpriority(PRIO_USER, 0, 11), 0L);
		EXPECT_EQ(sys_getpriority(PRIO_USER, 424203), 9L);
		EXPECT_EQ(task_nice(cp), 11);

		// Past the nice limit every one of them refuses.
		EXPECT_EQ(sys_setpriority(PRIO_USER, 0, 3), static_cast<long>(-EACCES));
	}
	if (tp)
		end_thread(&thread, tp);
	if (cp)
		end_process(&child, cp);
	end_process(&other, op);
}
} // namespace

KTEST(sys_prio, user_selector_reaches_each_thread_of_the_user)
{
	ASSERT_TRUE(proc_test::run_in_parent(t, user_selector_case));
}

namespace {
/* Every thread of every process in the group, and nothing outside it. */
void pgrp_selector_case(struct ktest *t, void *)
{
	// The parent leads a group of its own, so the walk stays off the runner's group.
	write_lock_irq(&tasklist_lock);
	change_pid(current, PIDTYPE_PGID, task_pid(current));
	write_unlock_irq(&tasklist_lock);

	struct sleeper child = {}, thread = {};
	struct task_struct *cp = proc_test::fork_process(sleeper_main, &child);
	struct task_struct *tp = proc_test::fork_thread(sleeper_main, &thread);
	if (EXPECT_TRUE(cp && tp && wait_ready(&child) && wait_ready(&thread))) {
		int outside_nice = task_nice(current->real_parent);
		EXPECT_EQ(sys_setpriority(PRIO_PGRP, 0, 6), 0L);
		EXPECT_EQ(task_nice(current), 6);
		EXPECT_EQ(task_nice(cp), 6);
		EXPECT_EQ(task_nice(tp), 6);
		EXPECT_EQ(task_nice(current->real_parent), outside_nice);

		EXPECT_EQ(sys_setpriority(PRIO_PROCESS, task_pid_vnr(cp), 4), 0L);
		EXPECT_EQ(sys_getpriority(PRIO_PGRP, task_pid_vnr(current)), 16L);
	}
	if (tp)
		end_thread(&thread, tp);
	if (cp)
		end_process(&child, cp);
}
} // namespace

KTEST(sys_prio, pgrp_selector_reaches_each_thread_of_the_group)
{
	ASSERT_TRUE(proc_test::run_in_parent(t, pgrp_selector_case));
}
