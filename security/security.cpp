/* Security-module hooks. */
#include <tovek/capability.h>
#include <tovek/errno.h>
#include <tovek/security.h>

extern "C" {

/* PENDING(lsm): the hook of the loaded security modules; see security.h. */
int security_syslog(int type)
{
	return capable(CAP_SYSLOG) ? 0 : -EPERM;
}

/* Setting the clock or the zone needs CAP_SYS_TIME. */
int security_settime64(const struct timespec64 *ts, const struct timezone *tz)
{
	return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

int security_capable(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts)
{
	return cap_capable(cred, ns, cap, opts);
}

int security_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		    kernel_cap_t *permitted)
{
	return cap_capget(target, effective, inheritable, permitted);
}

int security_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
		    const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	return cap_capset(new_cred, old, effective, inheritable, permitted);
}

int security_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	return cap_ptrace_access_check(child, mode);
}

/*
 * Process groups and sessions. PENDING(lsm): the loaded modules' say; the
 * capability module has no rule for these, so with it alone every caller may.
 */
int security_task_setpgid(struct task_struct *p, pid_t pgid)
{
	return 0;
}

int security_task_getpgid(struct task_struct *p)
{
	return 0;
}

int security_task_getsid(struct task_struct *p)
{
	return 0;
}

int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags)
{
	return cap_task_fix_setuid(new_cred, old, flags);
}

int security_task_setnice(struct task_struct *p, int nice)
{
	return cap_task_setnice(p, nice);
}

int security_task_setioprio(struct task_struct *p, int ioprio)
{
	return cap_task_setioprio(p, ioprio);
}

int security_task_setscheduler(struct task_struct *p)
{
	return cap_task_setscheduler(p);
}

/* PENDING(lsm): the modules' answers; the capability rules leave module requests alone. */
int security_kernel_module_request(char *kmod_name)
{
	return 0;
}

/*
 * The capability module has no rule for limits: do_prlimit and prlimit64
 * check the caller's ids and CAP_SYS_RESOURCE themselves.
 */
int security_task_setrlimit(struct task_struct *, unsigned int, struct rlimit *)
{
	return 0;
}

int security_task_prlimit(const struct cred *, const struct cred *, unsigned int)
{
	return 0;
}

} // extern "C"
