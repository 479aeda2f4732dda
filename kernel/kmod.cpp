/*
 * Module requests: a registry that finds no entry for a name asks the
 * user-space loader, run as a helper program, to load the module. At most
 * MAX_KMOD_CONCURRENT loaders run at once; a request beyond that waits a
 * bounded time for one of them to end.
 */
#include <tovek/async.h>
#include <tovek/atomic.h>
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/jiffies.h>
#include <tovek/kmod.h>
#include <tovek/module.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/security.h>
#include <tovek/slab.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/umh.h>
#include <tovek/wait.h>
#include <stdarg.h>

extern "C" {
// PENDING(sysctl): kernel.modprobe reads and writes it.
char modprobe_path[256] = "/sbin/modprobe";
atomic_t kmod_concurrent_max = ATOMIC_INIT(MAX_KMOD_CONCURRENT);
}

namespace {

DECLARE_WAIT_QUEUE_HEAD(kmod_wq);

// The loader's fixed environment and options; it never writes them.
char env_home[] = "HOME=/";
char env_term[] = "TERM=tovek";
char env_path[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
char *modprobe_envp[] = { env_home, env_term, env_path, nullptr };
char opt_quiet[] = "-q";
char opt_end[] = "--";

constexpr int modprobe_argc = 5;	// path, "-q", "--", name, NULL
constexpr int modprobe_name_arg = 3;

/* PENDING(trace): the module_request trace event. */
void trace_module_request(const char *name, bool wait, unsigned long ip)
{
	(void)name;
	(void)wait;
	(void)ip;
}

/* Takes a helper slot unless none is free; the counter never goes below 0. */
bool kmod_take_slot(void)
{
	int free_slots = atomic_read(&kmod_concurrent_max);
	do {
		if (free_slots <= 0)
			return false;
	} while (!atomic_try_cmpxchg(&kmod_concurrent_max, &free_slots, free_slots - 1));
	return true;
}

void kmod_give_slot(void)
{
	atomic_inc(&kmod_concurrent_max);
	// Every waiter retries: the slot goes to whichever takes it first.
	wake_up_all(&kmod_wq);
}

/* The request's clean-up: the name copy, then the vector that held it. */
void free_modprobe_argv(struct subprocess_info *info)
{
	kfree(info->argv[modprobe_name_arg]);
	kfree(info->argv);
}

int call_modprobe(const char *name, int wait)
{
	auto **argv = static_cast<char **>(kmalloc_array(modprobe_argc, sizeof(char *), GFP_KERNEL));
	if (!argv)
		return -ENOMEM;
	char *module_name = kstrdup(name, GFP_KERNEL);
	if (!module_name)
		goto free_argv;

	argv[0] = modprobe_path;
	argv[1] = opt_quiet;
	// The name follows "--", so a name that begins with '-' is never an option.
	argv[2] = opt_end;
	argv[modprobe_name_arg] = module_name;
	argv[4] = nullptr;

	struct subprocess_info *info;
	info = call_usermodehelper_setup(modprobe_path, argv, modprobe_envp, GFP_KERNEL, nullptr,
					 free_modprobe_argv, nullptr);
	if (!info)
		goto free_module_name;
	return call_usermodehelper_exec(info, wait | UMH_KILLABLE);

free_module_name:
	kfree(module_name);
free_argv:
	kfree(argv);
	return -ENOMEM;
}

} // namespace

extern "C" {

int __request_module(bool wait, const char *fmt, ...)
{
	char module_name[MODULE_NAME_LEN];
	va_list args;
	int ret;

	// An asynchronous call that waits for the loader can deadlock with
	// a module whose initialisation waits for the asynchronous calls.
	WARN_ON_ONCE(wait && current_is_async());

	if (!modprobe_path[0])
		return 0;

	va_start(args, fmt);
	ret = vsnprintf(module_name, MODULE_NAME_LEN, fmt, args);
	va_end(args);
	if (ret >= static_cast<int>(MODULE_NAME_LEN))
		return -ENAMETOOLONG;

	ret = security_kernel_module_request(module_name);
	if (ret)
		return ret;

	if (!kmod_take_slot()) {
		pr_warn_ratelimited("request_module: kmod_concurrent_max (%u) close to 0 (max_modprobes: %u), for module %s, throttling...\n",
				    atomic_read(&kmod_concurrent_max), MAX_KMOD_CONCURRENT, module_name);
		long left = wait_event_killable_timeout(kmod_wq, kmod_take_slot(),
							MAX_KMOD_ALL_BUSY_TIMEOUT * HZ);
		if (!left) {
			pr_warn_ratelimited("request_module: modprobe %s cannot be processed, kmod busy with %d threads for more than %d seconds now\n",
					    module_name, MAX_KMOD_CONCURRENT, MAX_KMOD_ALL_BUSY_TIMEOUT);
			return -ETIME;
		}
		if (left == -ERESTARTSYS) {
			pr_warn_ratelimited("request_module: sigkill sent for modprobe %s, giving up\n",
					    module_name);
			return -ERESTARTSYS;
		}
	}

	trace_module_request(module_name, wait,
			     reinterpret_cast<unsigned long>(__builtin_return_address(0)));

	ret = call_modprobe(module_name, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);

	kmod_give_slot();
	return ret;
}

} // extern "C"
