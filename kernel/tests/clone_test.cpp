/*
 * The entries over task creation: clone's flag checks, the kernel's fork
 * with its tid stores and the vfork wait, set_tid_address, unshare and
 * the process-tree walk. The processes here are kernel threads forked
 * with SIGCHLD from a parent process of the case's own, which reaps each
 * of them like any parent.
 */
#include <tovek/capability.h>
#include <tovek/cred.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_syscall.h>
#include <tovek/ktest_wait.h>
#include <tovek/pid.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/user.h>
#include <tovek/sched/task.h>
#include <tovek/signal.h>
#include <tovek/syscalls.h>
#include <tovek/wait.h>
#include <tovek/wait_child.h>
#include "process_fixture.h"
#include <asm/ptrace.h>
#include <uapi/tovek/sched.h>
#include <uapi/tovek/signal.h>

namespace {

/* Waits for the child with that pid to end and reaps it. */
bool reap(pid_t pid)
{
	int status;
	return kernel_wait4(pid, &status, 0, nullptr) == pid;
}

/* A process forked by the test: fn(arg) runs in it, and it ends with code 0. */
pid_t spawn(int (*fn)(void *), void *arg, unsigned long flags = SIGCHLD)
{
	return kernel_thread(fn, arg, flags);
}

/* Sleeps until *go is set. */
void sleep_until_go(volatile int *go)
{
	while (!READ_ONCE(*go))
		schedule_timeout_uninterruptible(1);
}

/* A task of whatever kind its creator made it that ends once *arg is set. Kernel threads end with do_exit. */
int end_on_go(void *arg)
{
	sleep_until_go(static_cast<volatile int *>(arg));
	do_exit(0);
}

} // namespace

KTEST(clone, signal_handlers_need_a_shared_address_space)
{
	EXPECT_EQ(ktest_syscall(__NR_clone, CLONE_SIGHAND | SIGCHLD), static_cast<long>(-EINVAL));
	EXPECT_EQ(ktest_syscall(__NR_clone, CLONE_THREAD | CLONE_VM | SIGCHLD), static_cast<long>(-EINVAL));
	// No pidfd can be made before descriptor files exist.
	EXPECT_EQ(ktest_syscall(__NR_clone, CLONE_PIDFD | SIGCHLD), static_cast<long>(-EINVAL));
}

KTEST(clone, set_tid_address_keeps_the_pointer_and_returns_the_tid)
{
	int *saved = current->clear_child_tid;
	int word;
	EXPECT_EQ(ktest_syscall(__NR_set_tid_address, reinterpret_cast<unsigned long>(&word)),
		  static_cast<long>(task_pid_vnr(current)));
	EXPECT_TRUE(current->clear_child_tid == &word);
	current->clear_child_tid = saved;
}

namespace {
int end_at_once(void *)
{
	do_exit(0);
}

/*
 * The parent learns the child's id before the fork returns. (A child's
 * own store, CLONE_CHILD_SETTID, is for user tasks: a kernel thread keeps
 * its thread record in that slot.)
 */
void parent_tid_case(struct ktest *t, void *)
{
	static int parent_word;
	parent_word = -1;
	long pid = _do_fork(CLONE_VM | CLONE_UNTRACED | CLONE_PARENT_SETTID | SIGCHLD,
			    reinterpret_cast<unsigned long>(end_at_once), 0, &parent_word, nullptr, 0);
	ASSERT_TRUE(pid > 0L);
	EXPECT_EQ(parent_word, static_cast<int>(pid));
	EXPECT_TRUE(reap(static_cast<pid_t>(pid)));
}
} // namespace

KTEST(clone, fork_stores_the_child_tid_for_the_parent)
{
	ASSERT_TRUE(proc_test::run_in_parent(t, parent_tid_case));
}

namespace {
struct vfork_case {
	volatile int child_done;
	volatile int go;
	struct task_struct *parent;
	struct task_struct *child;
	volatile long fork_result;
	volatile int parent_returned;
};

int vfork_child(void *arg)
{
	auto *v = static_cast<struct vfork_case *>(arg);
	v->child = current;
	sleep_until_go(&v->go);
	v->child_done = 1;
	do_exit(0);
}

/* A process that vforks vfork_child and records what the fork gave it. */
int vfork_parent(void *arg)
{
	auto *v = static_cast<struct vfork_case *>(arg);
	v->parent = current;
	v->fork_result = kernel_thread(vfork_child, v, CLONE_VFORK | SIGCHLD);
	v->parent_returned = 1;
	// Its child is ours to reap, whether it ended first or not.
	if (v->fork_result > 0)
		reap(static_cast<pid_t>(v->fork_result));
	do_exit(0);
}
} // namespace

namespace {
void vfork_wait_case(struct ktest *t, void *)
{
	static struct vfork_case v;
	v = {};
	pid_t parent = spawn(vfork_parent, &v);
	ASSERT_TRUE(parent > 0);
	ASSERT_TRUE(ktest_wait_until([] { return READ_ONCE(v.child) != nullptr; }, 2000));
	// The parent stays in the fork while the child runs.
	schedule_timeout_uninterruptible(5);
	EXPECT_EQ(v.parent_returned, 0);
	v.go = 1;
	ASSERT_TRUE(ktest_wait_until([] { return READ_ONCE(v.parent_returned); }, 2000));
	EXPECT_EQ(v.child_done, 1);
	EXPECT_TRUE(v.fork_result > 0L);
	EXPECT_TRUE(reap(parent));
}
} // namespace

KTEST(clone, vfork_parent_waits_for_the_child_to_let_go)
{
	ASSERT_TRUE(proc_test::run_in_parent(t, vfork_wait_case));
}

namespace {
void vfork_kill_case(struct ktest *t, void *)
{
	static struct vfork_case v;
	v = {};
	pid_t parent = spawn(vfork_parent, &v);
	ASSERT_TRUE(parent > 0);
	ASSERT_TRUE(ktest_wait_until([] { return READ_ONCE(v.child) != nullptr; }, 2000));
	send_sig(SIGKILL, v.parent, 1);
	ASSERT_TRUE(ktest_wait_until([] { return READ_ONCE(v.parent_returned); }, 2000));
	EXPECT_EQ(v.child_done, 0);
	// The child's exit must not complete the dead waiter's completion.
	EXPECT_TRUE(READ_ONCE(v.child->vfork_done) == nullptr);
	v.go = 1;
	EXPECT_TRUE(reap(parent));
}
} // namespace

KTEST(clone, a_killed_vfork_parent_returns_and_unpublishes_its_wait)
{
	ASSERT_TRUE(proc_test::run_in_parent(t, vfork_kill_case));
}

static const struct {
	const char *what;
	unsigned long flags;
} unshare_refused[] = {
	{ "the parent-tid flag", CLONE_PARENT_SETTID },
	{ "a bit above 31", 1UL << 32 },
	{ "signal on exit", SIGCHLD },
	{ "a new user namespace (none can be made yet)", CLONE_NEWUSER },
	{ "a new UTS namespace (none can be made yet)", CLONE_NEWUTS },
};

KTEST_TABLE(clone, unshare_refuses, unshare_refused, c)
{
	EXPECT_EQ(ktest_syscall(__NR_unshare, c.flags), static_cast<long>(-EINVAL));
}

namespace {
struct unshare_case {
	volatile int go;
	int single_vm, single_files, single_sysvsem;
	int multi_vm, multi_sighand, multi_newuser, multi_files;
};

/* A process that tries unshare alone, then with a second thread. */
int unshare_process(void *arg)
{
	auto *u = static_cast<struct unshare_case *>(arg);
	u->single_vm = ksys_unshare(CLONE_VM);
	u->single_files = ksys_unshare(CLONE_FILES);
	u->single_sysvsem = ksys_unshare(CLONE_SYSVSEM);
	pid_t thread = kernel_thread(end_on_go, const_cast<int *>(&u->go), CLONE_THREAD | CLONE_SIGHAND);
	if (thread < 0)
		do_exit(0);
	u->multi_vm = ksys_unshare(CLONE_VM);
	u->multi_sighand = ksys_unshare(CLONE_SIGHAND);
	u->multi_newuser = ksys_unshare(CLONE_NEWUSER);
	// Nothing shares the (absent) descriptor table: nothing to do.
	u->multi_files = ksys_unshare(CLONE_FILES);
	u->go = 1;
	do_exit(0);
}
} // namespace

namespace {
void unshare_case_body(struct ktest *t, void *)
{
	static struct unshare_case u;
	u = {};
	u.multi_vm = u.multi_sighand = u.multi_newuser = u.multi_files = 1;
	pid_t pid = spawn(unshare_process, &u);
	ASSERT_TRUE(pid > 0);
	ASSERT_TRUE(reap(pid));
	EXPECT_EQ(u.single_vm, 0);
	EXPECT_EQ(u.single_files, 0);
	EXPECT_EQ(u.single_sysvsem, 0);
	EXPECT_EQ(u.multi_vm, -EINVAL);
	EXPECT_EQ(u.multi_sighand, -EINVAL);
	EXPECT_EQ(u.multi_newuser, -EINVAL);
	EXPECT_EQ(u.multi_files, 0);
}
} // namespace

KTEST(clone, unshare_what_other_threads_share_is_refused)
{
	ASSERT_TRUE(proc_test::run_in_parent(t, unshare_case_body));
}

namespace {
/* A small tree: root has children a and b; a has child a1. */
struct tree_case {
	volatile int go;
	pid_t a, b, a1;
	struct task_struct *root;
	volatile int built;
};


int tree_a(void *arg)
{
	auto *t = static_cast<struct tree_case *>(arg);
	t->a1 = kernel_thread(end_on_go, const_cast<int *>(&t->go), SIGCHLD);
	sleep_until_go(&t->go);
	reap(t->a1);
	do_exit(0);
}

int tree_root(void *arg)
{
	auto *t = static_cast<struct tree_case *>(arg);
	t->root = current;
	t->a = kernel_thread(tree_a, t, SIGCHLD);
	t->b = kernel_thread(end_on_go, const_cast<int *>(&t->go), SIGCHLD);
	while (!READ_ONCE(t->a1))
		schedule_timeout_uninterruptible(1);
	t->built = 1;
	sleep_until_go(&t->go);
	reap(t->a);
	reap(t->b);
	do_exit(0);
}

struct visit_log {
	pid_t seen[8];
	int n;
	pid_t descend_into, stop_at;
};

int log_visit(struct task_struct *p, void *data)
{
	auto *log = static_cast<struct visit_log *>(data);
	pid_t nr = task_pid_vnr(p);
	if (log->n < 8)
		log->seen[log->n++] = nr;
	if (nr == log->stop_at)
		return -1;
	return nr == log->descend_into ? 1 : 0;
}
} // namespace

namespace {
void tree_walk_case(struct ktest *t, void *)
{
	static struct tree_case tc;
	tc = {};
	pid_t root = spawn(tree_root, &tc);
	ASSERT_TRUE(root > 0);
	ASSERT_TRUE(ktest_wait_until([] { return READ_ONCE(tc.built); }, 2000));

	// Children are listed newest last: a, then b.
	struct visit_log flat = { {}, 0, 0, 0 };
	walk_process_tree(tc.root, log_visit, &flat);
	EXPECT_EQ(flat.n, 2);
	EXPECT_EQ(flat.seen[0], tc.a);
	EXPECT_EQ(flat.seen[1], tc.b);

	struct visit_log deep = { {}, 0, tc.a, 0 };
	walk_process_tree(tc.root, log_visit, &deep);
	EXPECT_EQ(deep.n, 3);
	EXPECT_EQ(deep.seen[0], tc.a);
	EXPECT_EQ(deep.seen[1], tc.a1);
	EXPECT_EQ(deep.seen[2], tc.b);

	struct visit_log stopped = { {}, 0, tc.a, tc.a1 };
	walk_process_tree(tc.root, log_visit, &stopped);
	EXPECT_EQ(stopped.n, 2);

	tc.go = 1;
	EXPECT_TRUE(reap(root));
}
} // namespace

KTEST(clone, process_tree_walk_descends_and_stops_on_request)
{
	ASSERT_TRUE(proc_test::run_in_parent(t, tree_walk_case));
}

namespace {
/* The caller becomes uid 4242 (a user record of its own) with only the capabilities in caps. */
bool become_user_4242(kernel_cap_t caps)
{
	struct cred *c = prepare_creds();
	if (!c)
		return false;
	struct user_struct *u = alloc_uid(KUIDT_INIT(4242));
	if (!u) {
		abort_creds(c);
		return false;
	}
	free_uid(c->user);
	c->user = u;
	c->uid = c->euid = c->suid = c->fsuid = KUIDT_INIT(4242);
	c->cap_effective = c->cap_permitted = caps;
	commit_creds(c);
	return true;
}

void process_limit_case(struct ktest *t, void *)
{
	ASSERT_TRUE(become_user_4242(CAP_EMPTY_SET));
	// The user's processes fill the limit: this one is all of them.
	current->signal->rlim[RLIMIT_NPROC].rlim_cur = static_cast<unsigned long>(atomic_read(&current_user()->processes));
	EXPECT_EQ(kernel_thread(end_at_once, nullptr, SIGCHLD), -EAGAIN);

	kernel_cap_t admin = CAP_EMPTY_SET;
	cap_raise(admin, CAP_SYS_ADMIN);
	ASSERT_TRUE(become_user_4242(admin));
	pid_t pid = kernel_thread(end_at_once, nullptr, SIGCHLD);
	EXPECT_TRUE(pid > 0);
	if (pid > 0)
		EXPECT_TRUE(reap(pid));
}
} // namespace

/* RLIMIT_NPROC binds an ordinary user; CAP_SYS_ADMIN lets the same user past it. */
KTEST(clone, process_limit_binds_a_user_without_privilege)
{
	ASSERT_TRUE(proc_test::run_in_parent(t, process_limit_case));
}
