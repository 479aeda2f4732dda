/*
 * Interim credential changes: preparing a private copy of the current
 * task's set, committing it, and acting with another set for a while.
 * Kept to what capset and the capability tests need; the full forms
 * (user records, groups, keyrings, security blobs, release) replace
 * this file.
 */
#include <tovek/bug.h>
#include <tovek/cred.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/string.h>

extern "C" {

struct cred *prepare_creds(void)
{
	auto *new_cred = static_cast<struct cred *>(kmalloc(sizeof(struct cred), GFP_KERNEL));
	if (!new_cred)
		return nullptr;
	memcpy(static_cast<void *>(new_cred), current->cred, sizeof(*new_cred));
	atomic_set(&new_cred->usage, 1);
	new_cred->security = nullptr;
	return new_cred;
}

void abort_creds(struct cred *new_cred)
{
	BUG_ON(atomic_read(&new_cred->usage) < 1);
	if (atomic_dec_and_test(&new_cred->usage))
		kfree(new_cred);
}

/* Installs new_cred as both of the current task's sets, taking over the caller's reference. */
int commit_creds(struct cred *new_cred)
{
	struct task_struct *task = current;
	const struct cred *old_real = task->real_cred, *old = task->cred;
	get_cred(new_cred);
	WRITE_ONCE(task->real_cred, new_cred);
	WRITE_ONCE(task->cred, new_cred);
	put_cred(old_real);
	put_cred(old);
	return 0;
}

const struct cred *override_creds(const struct cred *new_cred)
{
	const struct cred *old = current->cred;
	WRITE_ONCE(current->cred, get_cred(new_cred));
	return old;
}

void revert_creds(const struct cred *old)
{
	const struct cred *override = current->cred;
	WRITE_ONCE(current->cred, old);
	put_cred(override);
}

} // extern "C"
