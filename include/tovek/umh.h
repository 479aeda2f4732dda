/*
 * User-mode helpers: the kernel runs a user-space program to act for it
 * and waits for it not at all, until it has started, or until it ends.
 * PENDING(task): starting the program (a kernel thread that executes it,
 * its credentials and capability masks, waiting for it, switching helpers
 * off). Until processes can execute programs no helper runs: a request is
 * handed to the test hook when one is set, and otherwise fails as for a
 * missing program.
 */
#pragma once

#include <tovek/gfp_types.h>
#include <tovek/workqueue.h>

struct completion;
struct cred;

/* Wait modes of call_usermodehelper_exec. */
#define UMH_NO_WAIT 0	// do not wait at all
#define UMH_WAIT_EXEC 1	// until the program has started
#define UMH_WAIT_PROC 2	// until the program has ended
#define UMH_KILLABLE 4	// the waiter may be killed

/* One helper request, from setup until the service frees it. */
struct subprocess_info {
	struct work_struct work;
	struct completion *complete;
	const char *path;
	char **argv;
	char **envp;
	int wait;
	int retval;
	int (*init)(struct subprocess_info *info, struct cred *new_cred);
	void (*cleanup)(struct subprocess_info *info);
	void *data;
};

extern "C" {
/* A zeroed request for path with argv and envp; NULL when memory is short. */
struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp,
						  gfp_t gfp_mask,
						  int (*init)(struct subprocess_info *info, struct cred *new_cred),
						  void (*cleanup)(struct subprocess_info *info), void *data);
/* Runs the request and waits as wait says; always consumes the request (clean-up, then free). */
int call_usermodehelper_exec(struct subprocess_info *info, int wait);
}

/*
 * For tests, until helpers can run: the hook receives every request that
 * would start a program and answers for it, as the program would for the
 * request's wait mode. It runs in the submitter's context and may sleep.
 * NULL removes it.
 */
typedef int (*umh_test_hook_t)(struct subprocess_info *info);
void umh_set_test_hook(umh_test_hook_t hook);
