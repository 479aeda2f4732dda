/*
 * Credentials for tests: a record with chosen ids and capabilities that
 * the test owns, and a scope in which the runner is seen as and acts
 * with one. A task the runner creates inside the scope would take the
 * record along past its end: create tasks from prepare_creds() sets.
 */
#pragma once

#include <tovek/capability.h>
#include <tovek/cred.h>
#include <tovek/sched.h>
#include <tovek/string.h>

struct test_cred {
	struct cred cred;

	/* Every uid and gid the given ones; effective and permitted sets caps, the rest as init_cred. */
	test_cred(uid_t uid, gid_t gid, kernel_cap_t caps)
	{
		memcpy(static_cast<void *>(&cred), &init_cred, sizeof(cred));
		atomic_set(&cred.usage, 1);  // the test's own reference: never released
		set_ids(&cred, uid, gid);
		cred.cap_effective = caps;
		cred.cap_permitted = caps;
		cred.cap_inheritable = CAP_EMPTY_SET;
		cred.cap_ambient = CAP_EMPTY_SET;
	}
	test_cred(const test_cred &) = delete;
	test_cred &operator=(const test_cred &) = delete;

	static void set_ids(struct cred *c, uid_t uid, gid_t gid)
	{
		c->uid = c->euid = c->suid = c->fsuid = KUIDT_INIT(uid);
		c->gid = c->egid = c->sgid = c->fsgid = KGIDT_INIT(gid);
	}
};

/* A user without any capability. */
struct unprivileged_cred : test_cred {
	unprivileged_cred() : test_cred(1000, 1000, CAP_EMPTY_SET) {}
};

/*
 * For the scope, both of the runner's sets are c, each pointer counted as
 * a task's would be, so a commit_creds inside the scope may replace them;
 * what the runner holds at the end is released. PF_SUPERPRIV starts clear
 * and is put back.
 */
struct scoped_cred {
	const struct cred *saved_real, *saved;
	unsigned int saved_superpriv;

	explicit scoped_cred(const struct cred *c)
		: saved_real(current->real_cred), saved(current->cred),
		  saved_superpriv(current->flags & PF_SUPERPRIV)
	{
		WRITE_ONCE(current->real_cred, get_cred(c));
		WRITE_ONCE(current->cred, get_cred(c));
		current->flags &= ~PF_SUPERPRIV;
	}
	~scoped_cred()
	{
		const struct cred *real = current->real_cred, *cred = current->cred;
		WRITE_ONCE(current->cred, saved);
		WRITE_ONCE(current->real_cred, saved_real);
		put_cred(real);
		put_cred(cred);
		current->flags = (current->flags & ~PF_SUPERPRIV) | saved_superpriv;
	}
	scoped_cred(const scoped_cred &) = delete;
	scoped_cred &operator=(const scoped_cred &) = delete;
};

/* The runner as an unprivileged user for a scope. */
struct unprivileged_scope {
	unprivileged_cred cred;
	scoped_cred scope{ &cred.cred };
};
