/*
 * Security-module hooks, and the capability module's rules they apply.
 * PENDING(lsm): the security-module stack. Until it exists each hook
 * applies the capability module's rule alone, and the hooks no rule
 * covers yet refuse an unprivileged caller instead of allowing everything.
 */
#pragma once

#include <tovek/capability.h>
#include <tovek/errno.h>
#include <tovek/gfp_types.h>
#include <tovek/types.h>

extern "C" int security_syslog(int type);

struct cred;
struct rlimit;
struct task_struct;
struct timespec64;
struct timezone;
struct user_namespace;

/* What a prlimit64 call does with the target's limits. */
#define LSM_PRLIMIT_READ 1
#define LSM_PRLIMIT_WRITE 2

extern "C" {
int security_syslog(int type);

/* Whether the caller may set the time (ts) or the time zone (tz); either may be NULL. */
int security_settime64(const struct timespec64 *ts, const struct timezone *tz);

/* 0 when cred holds cap with respect to ns; opts CAP_OPT_NOAUDIT asks without an audit record. */
int security_capable(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts);
/* The target's three sets, or an error. */
int security_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		    kernel_cap_t *permitted);
/* Applies the capability rules to new_cred, made from old; 0 or an error. */
int security_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
		    const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
/* Whether the current task may inspect (mode: PTRACE_MODE_*) child; 0 or an error. */
int security_ptrace_access_check(struct task_struct *child, unsigned int mode);
/* Whether the caller may move p into process group pgid; 0 or an error. */
int security_task_setpgid(struct task_struct *p, pid_t pgid);
/* Whether the caller may read p's process group or session id; 0 or an error. */
int security_task_getpgid(struct task_struct *p);
int security_task_getsid(struct task_struct *p);
/* Adjusts new_cred, made from old by a uid change of kind (LSM_SETID_*); 0 or an error. */
int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags);
/* Whether the caller may give p the nice value nice; 0 or an error. */
int security_task_setnice(struct task_struct *p, int nice);
/* Whether the caller may give p the I/O priority ioprio; 0 or an error. */
int security_task_setioprio(struct task_struct *p, int ioprio);
/* Whether the caller may change p's scheduling policy or parameters; 0 or an error. */
int security_task_setscheduler(struct task_struct *p);
/* Whether the current task may ask user space to load the module kmod_name; 0 or an error. */
int security_kernel_module_request(char *kmod_name);
/* Whether p's limit of resource may become new_rlim; the caller's privilege is checked already. */
int security_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim);
/* Whether cred may read and/or write (flags: LSM_PRLIMIT_*) the limits of the task acting with tcred. */
int security_task_prlimit(const struct cred *cred, const struct cred *tcred, unsigned int flags);

/* The capability module. */
int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, unsigned int opts);
int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
	       kernel_cap_t *permitted);
int cap_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
	       const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int cap_ptrace_access_check(struct task_struct *child, unsigned int mode);
int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags);
int cap_task_setnice(struct task_struct *p, int nice);
int cap_task_setioprio(struct task_struct *p, int ioprio);
int cap_task_setscheduler(struct task_struct *p);
}

/* The kinds of uid change security_task_fix_setuid is told about. */
#define LSM_SETID_ID 1	/* setuid */
#define LSM_SETID_RE 2	/* setreuid */
#define LSM_SETID_RES 4 /* setresuid */
#define LSM_SETID_FS 8	/* setfsuid */

/* A new task's security blob, and its release: no module keeps one yet. */
static inline int security_task_alloc(struct task_struct *, unsigned long) { return 0; }
static inline void security_task_free(struct task_struct *) {}

struct cred;
struct inode;

/*
 * The credential hooks. PENDING(lsm): with no module loaded a set has no
 * blob to prepare, copy or free and no label to act as or create files
 * as, so those succeed; turning a context string into a label needs a
 * module, so that is refused.
 */
static inline int security_prepare_creds(struct cred *, const struct cred *, gfp_t) { return 0; }
static inline void security_cred_free(struct cred *) {}
static inline int security_cred_alloc_blank(struct cred *, gfp_t) { return 0; }
static inline int security_kernel_act_as(struct cred *, u32) { return 0; }
static inline int security_kernel_create_files_as(struct cred *, struct inode *) { return 0; }
static inline int security_secctx_to_secid(const char *, u32, u32 *) { return -EOPNOTSUPP; }
