/*
 * Module requests: what the loader is started with, names too long to
 * ask for, the limit of fifty loaders at once with its bounded, killable
 * wait and messages; and the helper stand-in's clean-up. The loader runs
 * as the helper test hook: it records a request, or holds it until the
 * test lets it go.
 */
#include <tovek/async.h>
#include <tovek/atomic.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/kmod.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ktest_wait.h>
#include <tovek/security.h>
#include <tovek/signal.h>
#include <tovek/slab.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/textsearch.h>
#include <tovek/umh.h>
#include <tovek/wait.h>
#include "../sched/tests/ktask.h"

namespace {

constexpr int max_args = 6;

/* What the hook saw of the last request it did not hold. */
struct seen_request {
	char path[64];
	char argv[max_args][64];
	int argc;
	char envp[max_args][64];
	int envc;
	int wait;
};

struct loader_state {
	atomic_t calls;		// requests that reached the hook
	atomic_t held;		// holders inside the hook now
	atomic_t tokens;	// releases not yet taken by a holder
	int result;		// what an unheld request answers
	struct seen_request seen;
};

loader_state loader;
DECLARE_WAIT_QUEUE_HEAD(gate_wq);

void copy_vector(char (*dst)[64], int *count, char *const *src)
{
	int n = 0;
	for (; src[n] && n < max_args; n++)
		strscpy(dst[n], src[n], sizeof(dst[n]));
	*count = src[n] ? -1 : n;	// -1: no terminating NULL where one belongs
}

bool take_token(void)
{
	int t = atomic_read(&loader.tokens);
	do {
		if (t <= 0)
			return false;
	} while (!atomic_try_cmpxchg(&loader.tokens, &t, t - 1));
	return true;
}

/* A module named "hold-..." keeps its loader running until the test releases one. */
int fake_loader(struct subprocess_info *info)
{
	atomic_inc(&loader.calls);
	if (!strncmp(info->argv[3], "hold-", 5)) {
		atomic_inc(&loader.held);
		wait_event(gate_wq, take_token());
		atomic_dec(&loader.held);
		return 0;
	}
	strscpy(loader.seen.path, info->path, sizeof(loader.seen.path));
	copy_vector(loader.seen.argv, &loader.seen.argc, info->argv);
	copy_vector(loader.seen.envp, &loader.seen.envc, info->envp);
	loader.seen.wait = info->wait;
	return loader.result;
}

void release_holders(int n)
{
	atomic_add(n, &loader.tokens);
	wake_up_all(&gate_wq);
}

/* The fake loader for a scope; on the way out every holder is let go. */
struct loader_scope {
	loader_scope()
	{
		memset(&loader, 0, sizeof(loader));
		umh_set_test_hook(fake_loader);
	}
	~loader_scope()
	{
		release_holders(MAX_KMOD_CONCURRENT + 1);
		ktest_wait_until([] { return atomic_read(&loader.held) == 0; }, 5000);
		umh_set_test_hook(nullptr);
		atomic_set(&loader.tokens, 0);
	}
};

/* A request made by a task of the test's own. */
struct requester {
	char name[32];
	int result;
	struct task_struct *task;
};

void request_fn(void *arg)
{
	auto *r = static_cast<struct requester *>(arg);
	r->result = request_module("%s", r->name);
}

bool start_requester(struct requester *r, const char *name)
{
	strscpy(r->name, name, sizeof(r->name));
	r->result = 1;
	r->task = ktask_create(request_fn, r, "ktest-kmod", 0);
	if (!r->task)
		return false;
	ktask_start(r->task);
	return true;
}

/* Ends the requester's task; false when it did not end in time. */
bool finish_requester(struct requester *r)
{
	if (!ktask_wait_dead(r->task, 10000))
		return false;
	ktask_free(r->task);
	r->task = nullptr;
	return true;
}

} // namespace

KTEST(kmod, empty_modprobe_path_asks_nobody)
{
	loader_scope l;
	char saved[sizeof(modprobe_path)];

	memcpy(saved, modprobe_path, sizeof(saved));
	modprobe_path[0] = '\0';
	int ret = request_module("ktest-%d", 1);
	memcpy(modprobe_path, saved, sizeof(saved));
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(atomic_read(&loader.calls), 0);
}

static const struct {
	int len;
	int ret;
} name_length_cases[] = {
	{ 55, 0 },
	{ 56, -ENAMETOOLONG },
	{ 200, -ENAMETOOLONG },
};

KTEST_TABLE(kmod, names_wider_than_a_module_name_are_refused, name_length_cases, c)
{
	loader_scope l;
	char name[256];

	memset(name, 'm', c.len);
	name[c.len] = '\0';
	EXPECT_EQ(request_module("%s", name), c.ret);
	EXPECT_EQ(atomic_read(&loader.calls), c.ret ? 0 : 1);
	if (!c.ret)
		EXPECT_STREQ(loader.seen.argv[3], name);	// whole, not cut short
}

KTEST(kmod, loader_runs_with_fixed_arguments_and_environment)
{
	loader_scope l;
	static const char *const want_env[] = { "HOME=/", "TERM=tovek", "PATH=/sbin:/usr/sbin:/bin:/usr/bin" };

	// A name that looks like an option still comes after "--".
	loader.result = 0x100;
	EXPECT_EQ(request_module("-r%s", "oot"), 0x100);
	EXPECT_STREQ(loader.seen.path, "/sbin/modprobe");
	ASSERT_EQ(loader.seen.argc, 4);
	EXPECT_STREQ(loader.seen.argv[0], "/sbin/modprobe");
	EXPECT_STREQ(loader.seen.argv[1], "-q");
	EXPECT_STREQ(loader.seen.argv[2], "--");
	EXPECT_STREQ(loader.seen.argv[3], "-root");
	ASSERT_EQ(loader.seen.envc, 3);
	for (int i = 0; i < 3; i++)
		EXPECT_STREQ(loader.seen.envp[i], want_env[i]);
	// Waiting for the loader to end, and a caller that may be killed meanwhile.
	EXPECT_EQ(loader.seen.wait, UMH_WAIT_PROC | UMH_KILLABLE);

	loader.result = 0;
	EXPECT_EQ(__request_module(false, "ktest-nowait"), 0);
	EXPECT_EQ(loader.seen.wait, UMH_WAIT_EXEC | UMH_KILLABLE);
	EXPECT_EQ(atomic_read(&kmod_concurrent_max), MAX_KMOD_CONCURRENT);
}

KTEST(kmod, request_without_a_runnable_loader_fails)
{
	EXPECT_EQ(request_module("ktest-nothing"), -ENOENT);
	EXPECT_EQ(atomic_read(&kmod_concurrent_max), MAX_KMOD_CONCURRENT);
}

KTEST(kmod, textsearch_autoload_asks_for_its_algorithm_module)
{
	loader_scope l;

	loader.result = 0;
	EXPECT_EQ(PTR_ERR(textsearch_prepare("ktest_absent", "x", 1, GFP_KERNEL, 0)), -ENOENT);
	EXPECT_EQ(atomic_read(&loader.calls), 0);
	// The loader ran but registered nothing: still not found.
	EXPECT_EQ(PTR_ERR(textsearch_prepare("ktest_absent", "x", 1, GFP_KERNEL, TS_AUTOLOAD)), -ENOENT);
	EXPECT_EQ(atomic_read(&loader.calls), 1);
	EXPECT_STREQ(loader.seen.argv[3], "ts_ktest_absent");
}

/* An asynchronous call that waits for the loader is warned about, once, and still served. */
KTEST(kmod, waiting_request_from_an_async_call_warns_and_goes_on)
{
	loader_scope l;
	static int result;

	result = 1;
	loader.result = 0;
	ktest_capture_start();
	async_schedule([](void *, async_cookie_t) { result = request_module("ktest-async"); }, nullptr);
	async_synchronize_full();
	ktest_capture_stop();
	EXPECT_EQ(result, 0);
	EXPECT_STREQ(loader.seen.argv[3], "ktest-async");
	EXPECT_EQ(ktest_capture_count("WARNING: "), 1);
	EXPECT_TRUE(ktest_capture_count("kernel/kmod.cpp") >= 1);
}

/*
 * Fifty holders take every slot. A 51st request waits and gets the slot
 * a holder frees; one killed while waiting gives up; one nobody frees a
 * slot for gives up after five seconds. At the end every slot is back.
 */
KTEST(kmod, fifty_loaders_at_most_and_a_bounded_wait)
{
	loader_scope l;
	static struct requester holders[MAX_KMOD_CONCURRENT + 1];
	static struct requester late, doomed;
	char name[32];
	int started = 0;

	auto holders_in = [](int n) {
		return ktest_wait_until([n] { return atomic_read(&loader.held) == n; }, 10000);
	};
	auto stop_holders = [&] {
		release_holders(MAX_KMOD_CONCURRENT + 1);
		for (int i = 0; i < started; i++)
			if (holders[i].task)
				EXPECT_TRUE(finish_requester(&holders[i]));
	};

	memset(holders, 0, sizeof(holders));
	for (; started < MAX_KMOD_CONCURRENT; started++) {
		snprintf(name, sizeof(name), "hold-%d", started);
		if (!start_requester(&holders[started], name))
			break;
	}
	if (!EXPECT_EQ(started, MAX_KMOD_CONCURRENT) || !EXPECT_TRUE(holders_in(MAX_KMOD_CONCURRENT))) {
		stop_holders();
		return;
	}
	EXPECT_EQ(atomic_read(&kmod_concurrent_max), 0);

	// A slot freed while the 51st waits lets it through.
	ktest_capture_start();
	loader.result = 7;
	ASSERT_TRUE(start_requester(&late, "ktest-late"));
	EXPECT_TRUE(ktest_wait_until([] {
		return ktest_capture_count("request_module: kmod_concurrent_max (0) close to 0 (max_modprobes: 50), for module ktest-late, throttling...") == 1;
	}, 5000));
	EXPECT_TRUE(ktask_wait_asleep(late.task, 2000));
	EXPECT_EQ(late.result, 1);	// still waiting
	release_holders(1);
	EXPECT_TRUE(finish_requester(&late));
	EXPECT_EQ(late.result, 7);
	EXPECT_STREQ(loader.seen.argv[3], "ktest-late");
	EXPECT_TRUE(holders_in(MAX_KMOD_CONCURRENT - 1));
	EXPECT_TRUE(ktest_wait_until([] { return atomic_read(&kmod_concurrent_max) == 1; }, 5000));

	// Full again: the freed holder's place is taken by a new one.
	if (!EXPECT_TRUE(start_requester(&holders[started++], "hold-last")) ||
	    !EXPECT_TRUE(holders_in(MAX_KMOD_CONCURRENT))) {
		ktest_capture_stop();
		stop_holders();
		return;
	}
	EXPECT_EQ(atomic_read(&kmod_concurrent_max), 0);

	// A kill during the wait ends it at once.
	int calls = atomic_read(&loader.calls);
	ASSERT_TRUE(start_requester(&doomed, "ktest-doomed"));
	EXPECT_TRUE(ktest_wait_until([] {
		return ktest_capture_count("for module ktest-doomed, throttling...") == 1;
	}, 5000));
	EXPECT_TRUE(ktask_wait_asleep(doomed.task, 2000));
	send_sig(SIGKILL, doomed.task, 1);
	EXPECT_TRUE(finish_requester(&doomed));
	EXPECT_EQ(doomed.result, -ERESTARTSYS);
	EXPECT_EQ(ktest_capture_count("request_module: sigkill sent for modprobe ktest-doomed, giving up"), 1);

	// Nobody frees a slot: the wait ends after five seconds.
	EXPECT_EQ(request_module("ktest-busy"), -ETIME);
	EXPECT_EQ(ktest_capture_count("request_module: modprobe ktest-busy cannot be processed, kmod busy with 50 threads for more than 5 seconds now"), 1);
	EXPECT_EQ(atomic_read(&loader.calls), calls);
	ktest_capture_stop();

	stop_holders();
	EXPECT_EQ(atomic_read(&loader.held), 0);
	EXPECT_EQ(atomic_read(&kmod_concurrent_max), MAX_KMOD_CONCURRENT);
	for (int i = 0; i < started; i++)
		EXPECT_EQ(holders[i].result, 0);
}

namespace {

int cleanups;

void count_cleanup(struct subprocess_info *info)
{
	(void)info;
	cleanups++;
}

int answer_five(struct subprocess_info *info)
{
	(void)info;
	return 5;
}

char umh_arg0[] = "/ktest/helper";
char *umh_argv[] = { umh_arg0, nullptr };
char *umh_envp[] = { nullptr };
char empty_path[] = "";

} // namespace

static const struct {
	const char *name;
	const char *path;
	umh_test_hook_t hook;
	int ret;
} umh_cases[] = {
	{ "no path", nullptr, answer_five, -EINVAL },
	{ "empty path runs nothing", empty_path, answer_five, 0 },
	{ "the hook answers", umh_arg0, answer_five, 5 },
	{ "nothing can run the program", umh_arg0, nullptr, -ENOENT },
};

/* Every request is consumed, whatever its outcome: its clean-up runs once. */
KTEST_TABLE(umh, request_is_consumed_in_every_outcome, umh_cases, c)
{
	cleanups = 0;
	struct subprocess_info *info = call_usermodehelper_setup(c.path, umh_argv, umh_envp, GFP_KERNEL,
								 nullptr, count_cleanup, nullptr);
	ASSERT_TRUE(info != nullptr);
	umh_set_test_hook(c.hook);
	EXPECT_EQ(call_usermodehelper_exec(info, UMH_WAIT_PROC), c.ret);
	umh_set_test_hook(nullptr);
	EXPECT_EQ(cleanups, 1);
}
