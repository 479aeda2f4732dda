/*
 * User-mode helper requests. PENDING(task): running the program; see
 * include/tovek/umh.h. A request is built and consumed as the real service
 * will do it, but what happens in between is the test hook's answer, or
 * -ENOENT: with nothing able to execute a program, every program is
 * missing.
 */
#include <tovek/compiler.h>
#include <tovek/errno.h>
#include <tovek/slab.h>
#include <tovek/umh.h>

namespace {

/* Set and cleared by tests while no request is in flight; read once per request. */
umh_test_hook_t test_hook;

void free_request(struct subprocess_info *info)
{
	if (info->cleanup)
		info->cleanup(info);
	kfree(info);
}

} // namespace

void umh_set_test_hook(umh_test_hook_t hook)
{
	WRITE_ONCE(test_hook, hook);
}

extern "C" {

struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp,
						  gfp_t gfp_mask,
						  int (*init)(struct subprocess_info *info, struct cred *new_cred),
						  void (*cleanup)(struct subprocess_info *info), void *data)
{
	auto *info = static_cast<struct subprocess_info *>(kzalloc(sizeof(struct subprocess_info), gfp_mask));
	if (!info)
		return nullptr;
	// PENDING(task): the work item that starts the program stays zeroed
	// until there is a program to start.
	info->path = path;
	info->argv = argv;
	info->envp = envp;
	info->init = init;
	info->cleanup = cleanup;
	info->data = data;
	return info;
}

int call_usermodehelper_exec(struct subprocess_info *info, int wait)
{
	int retval;

	if (!info->path) {
		free_request(info);
		return -EINVAL;
	}
	// An empty path asks for nothing to run.
	if (!info->path[0]) {
		free_request(info);
		return 0;
	}
	info->wait = wait;
	umh_test_hook_t hook = READ_ONCE(test_hook);
	retval = hook ? hook(info) : -ENOENT;
	info->retval = retval;
	free_request(info);
	return retval;
}

} // extern "C"
