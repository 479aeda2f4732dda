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
