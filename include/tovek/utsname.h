/*
 * UTS names: the host name, domain name and the kernel's identity as a
 * task's UTS namespace holds them. Every task shares init_uts_ns until
 * tasks can have namespace sets of their own (see nsproxy.h).
 */
#pragma once

#include <tovek/nsproxy.h>
#include <tovek/rwsem.h>
#include <tovek/sched.h>
#include <uapi/tovek/utsname.h>

struct user_namespace;

extern "C" {
/* Readers for uname, the writer for the setters. */
extern struct rw_semaphore uts_sem;
}

struct uts_namespace {
	struct new_utsname name __guarded_by(uts_sem);
	/* The owner, whose CAP_SYS_ADMIN lets names change. */
	struct user_namespace *user_ns;
};

/* The indices of the names whose changes pollers of procfs are told of. */
enum uts_proc {
	UTS_PROC_HOSTNAME = 3,
	UTS_PROC_DOMAINNAME = 4,
};

extern "C" {
extern struct uts_namespace init_uts_ns;

long sys_newuname(struct new_utsname *name);
long sys_sethostname(char *name, int len);
long sys_setdomainname(char *name, int len);
}

/* PENDING(procfs): waking pollers of the UTS entries; nobody can poll them yet. */
static inline void uts_proc_notify(enum uts_proc) {}

/* The current task's namespace: only the task itself replaces its set, so no lock is needed. */
static inline struct uts_namespace *current_uts_ns(void)
{
	return racy_read(current->nsproxy)->uts_ns;
}

/* The current task's names; read under uts_sem. */
static inline struct new_utsname *utsname(void) __no_lock_check("the caller holds uts_sem")
{
	return &current_uts_ns()->name;
}

static inline struct new_utsname *init_utsname(void) __no_lock_check("the caller holds uts_sem")
{
	return &init_uts_ns.name;
}
