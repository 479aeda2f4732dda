/*
 * Credentials: who a task is (its ids) and what it may do, shared and
 * reference-counted, never changed once in use.
 * PENDING(task): credentials in full (capability sets, securebits,
 * supplementary groups, keyrings, preparing and committing new sets).
 * Until they exist every task shares init_cred and its root user record.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/capability.h>
#include <tovek/types.h>
#include <tovek/refcount.h>
#include <tovek/uidgid.h>

struct task_struct;
struct user_namespace;

/* One per user: what the user's tasks count against their limits. */
struct user_struct {
	refcount_t __count;
	atomic_t processes;
	kuid_t uid;
};

struct key;

/* The supplementary groups of a set: one allocation, gid sorted once groups_sort ran. */
struct group_info {
	atomic_t usage;
	int ngroups;
	kgid_t gid[];
};

struct cred {
	atomic_t usage;
	kuid_t uid;
	kgid_t gid;
	kuid_t suid;
	kgid_t sgid;
	kuid_t euid;
	kgid_t egid;
	kuid_t fsuid;
	kgid_t fsgid;
	unsigned int securebits;
	kernel_cap_t cap_inheritable;
	kernel_cap_t cap_permitted;
	kernel_cap_t cap_effective;
	kernel_cap_t cap_bset;
	kernel_cap_t cap_ambient;
	unsigned char jit_keyring;
	struct key *session_keyring;
	struct key *process_keyring;
	struct key *thread_keyring;
	struct key *request_key_auth;
	void *security;
	struct user_struct *user;
	struct user_namespace *user_ns;
	struct group_info *group_info;
	struct callback_head rcu;
};

extern "C" {
extern struct cred init_cred;
extern struct user_struct root_user;
int copy_creds(struct task_struct *p, unsigned long clone_flags);
void exit_creds(struct task_struct *tsk);
/* A private copy of the current subjective set to edit, or NULL. */
struct cred *prepare_creds(void);
void abort_creds(struct cred *new_cred);
/* Installs new_cred as both of the current task's sets; consumes the reference. */
int commit_creds(struct cred *new_cred);
/* Makes new_cred the current subjective set until revert_creds(old). */
const struct cred *override_creds(const struct cred *new_cred);
void revert_creds(const struct cred *old);
}

static inline const struct cred *get_cred(const struct cred *cred)
{
	atomic_inc(&const_cast<struct cred *>(cred)->usage);
	return cred;
}

static inline void put_cred(const struct cred *cred)
{
	// Every set is init_cred for now, which is never freed.
	atomic_dec(&const_cast<struct cred *>(cred)->usage);
}
