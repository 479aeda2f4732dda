/*
 * Credentials: who a task is (its ids) and what it may do, shared and
 * reference-counted, never changed once in use. To change anything a task
 * prepares a private copy, edits it and commits it as a whole.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/capability.h>
#include <tovek/rcupdate.h>
#include <tovek/refcount.h>
#include <tovek/sched/user.h>
#include <tovek/types.h>
#include <tovek/uidgid.h>

struct inode;
struct task_struct;
struct user_namespace;
struct key;

/* The supplementary groups of a set: one allocation, gid sorted once groups_sort ran. */
struct group_info {
	atomic_t usage;
	int ngroups;
	kgid_t gid[];
};
static_assert(sizeof(struct group_info) == 8, "a group list is 8 bytes and its ids");

/* The most supplementary groups one set may hold. */
#define NGROUPS_MAX 65536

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
extern struct group_info init_groups;
extern const int ngroups_max;

void cred_init(void);
struct cred *prepare_creds(void);
struct cred *prepare_exec_creds(void);
struct cred *prepare_kernel_cred(struct task_struct *daemon);
struct cred *cred_alloc_blank(void);
int commit_creds(struct cred *new_cred);
void abort_creds(struct cred *new_cred);
const struct cred *override_creds(const struct cred *new_cred);
void revert_creds(const struct cred *old);
const struct cred *get_task_cred(struct task_struct *task);
void __put_cred(struct cred *cred);
int copy_creds(struct task_struct *p, unsigned long clone_flags);
void exit_creds(struct task_struct *tsk);
int set_security_override(struct cred *new_cred, u32 secid);
int set_security_override_from_ctx(struct cred *new_cred, const char *secctx);
int set_create_files_as(struct cred *new_cred, struct inode *inode);
int cred_fscmp(const struct cred *a, const struct cred *b);

struct group_info *groups_alloc(int gidsetsize);
void groups_free(struct group_info *group_info);
void groups_sort(struct group_info *group_info);
bool groups_search(const struct group_info *group_info, kgid_t grp);
void set_groups(struct cred *new_cred, struct group_info *group_info);
int set_current_groups(struct group_info *group_info);
bool in_group_p(kgid_t grp);
bool in_egroup_p(kgid_t grp);
bool may_setgroups(void);
long sys_getgroups(int gidsetsize, gid_t *grouplist);
long sys_setgroups(int gidsetsize, gid_t *grouplist);
}

static inline struct group_info *get_group_info(struct group_info *gi)
{
	atomic_inc(&gi->usage);
	return gi;
}

static inline void put_group_info(struct group_info *gi)
{
	if (atomic_dec_and_test(&gi->usage))
		groups_free(gi);
}

static inline struct cred *get_new_cred(struct cred *cred)
{
	atomic_inc(&cred->usage);
	return cred;
}

/* A reference on a set; NULL is passed through. */
static inline const struct cred *get_cred(const struct cred *cred)
{
	if (!cred)
		return cred;
	return get_new_cred(const_cast<struct cred *>(cred));
}

/* Drops a reference; the last one frees the set after a grace period. NULL is ignored. */
static inline void put_cred(const struct cred *cred)
{
	if (!cred)
		return;
	struct cred *c = const_cast<struct cred *>(cred);
	if (atomic_dec_and_test(&c->usage))
		__put_cred(c);
}

/*
 * The current task's subjective credentials. Only the task itself
 * changes them, so it reads them without RCU or a reference.
 */
#define current_cred() rcu_dereference_protected(current->cred, 1)
#define current_real_cred() rcu_dereference_protected(current->real_cred, 1)
#define current_cred_xxx(xxx) (current_cred()->xxx)

#define current_uid() (current_cred_xxx(uid))
#define current_gid() (current_cred_xxx(gid))
#define current_euid() (current_cred_xxx(euid))
#define current_egid() (current_cred_xxx(egid))
#define current_suid() (current_cred_xxx(suid))
#define current_sgid() (current_cred_xxx(sgid))
#define current_fsuid() (current_cred_xxx(fsuid))
#define current_fsgid() (current_cred_xxx(fsgid))
#define current_cap() (current_cred_xxx(cap_effective))
#define current_user() (current_cred_xxx(user))
#define current_user_ns() (current_cred_xxx(user_ns))

/* Another task's objective credentials: only under rcu_read_lock. */
#define __task_cred(task) rcu_dereference((task)->real_cred)

/* One member of a task's objective credentials, read under RCU. */
#define task_cred_xxx(task, xxx)                        \
	({                                              \
		__typeof__(((struct cred *)nullptr)->xxx) ___val; \
		rcu_read_lock();                        \
		___val = __task_cred(task)->xxx;        \
		rcu_read_unlock();                      \
		___val;                                 \
	})

#define task_uid(task) (task_cred_xxx((task), uid))
#define task_euid(task) (task_cred_xxx((task), euid))
