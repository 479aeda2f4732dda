/*
 * The UTS names and the calls that read and change them.
 */
#include <generated/compile.h>
#include <tovek/capability.h>
#include <tovek/ctype.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/rwsem.h>
#include <tovek/sched.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/syscalls.h>
#include <tovek/uaccess.h>
#include <tovek/user_namespace.h>
#include <tovek/utsname.h>
#include <uapi/tovek/personality.h>

extern "C" {

DECLARE_RWSEM(uts_sem);

struct uts_namespace init_uts_ns = {
	.name = {
		.sysname = UTS_SYSNAME,
		.nodename = "(none)",
		.release = UTS_RELEASE,
		.version = UTS_VERSION,
		.machine = "aarch64",
		.domainname = "(none)",
	},
	.user_ns = &init_user_ns,
};

}

namespace {

/* The third number a 2.6-personality caller sees: above that of every real 2.6 release. */
constexpr unsigned int uname26_sublevel = 78;

/*
 * Under the 2.6-compatibility personality the release becomes 2.6.78
 * followed by whatever the kernel's release carries after its version
 * numbers (the first three), so scripts that parse 2.6 releases still work.
 */
int override_release(char *release, size_t len)
{
	if (!(current->personality & UNAME26))
		return 0;
	const char *rest = UTS_RELEASE;
	for (int dots = 0; *rest; rest++) {
		if (*rest == '.' && ++dots >= 3)
			break;
		if (!isdigit(*rest) && *rest != '.')
			break;
	}
	char buf[__NEW_UTS_LEN + 1];
	size_t n = scnprintf(buf, sizeof(buf), "2.6.%u%s", uname26_sublevel, rest);
	return copy_to_user(release, buf, min(n + 1, len)) ? -EFAULT : 0;
}

/* Stores len bytes from user space in field, the rest zeroed; the caller may change the names. */
long set_uts_field(char *name, int len, char *(*field)(struct new_utsname *u), enum uts_proc which)
{
	if (!ns_capable(current_uts_ns()->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (len < 0 || len > __NEW_UTS_LEN)
		return -EINVAL;
	char tmp[__NEW_UTS_LEN];
	// Copied before the lock: a fault changes nothing and sleeps with no lock held.
	if (copy_from_user(tmp, name, static_cast<size_t>(len)))
		return -EFAULT;
	down_write(&uts_sem);
	char *dst = field(utsname());
	memcpy(dst, tmp, static_cast<size_t>(len));
	memset(dst + len, 0, __NEW_UTS_LEN + 1 - static_cast<size_t>(len));
	up_write(&uts_sem);
	uts_proc_notify(which);
	return 0;
}

} // namespace

extern "C" {

long sys_newuname(struct new_utsname *name)
{
	struct new_utsname tmp;

	down_read(&uts_sem);
	memcpy(&tmp, utsname(), sizeof(tmp));
	up_read(&uts_sem);
	if (copy_to_user(name, &tmp, sizeof(tmp)))
		return -EFAULT;
	return override_release(name->release, sizeof(name->release));
}

long sys_sethostname(char *name, int len)
{
	return set_uts_field(name, len, [](struct new_utsname *u) { return u->nodename; }, UTS_PROC_HOSTNAME);
}

long sys_setdomainname(char *name, int len)
{
	return set_uts_field(name, len, [](struct new_utsname *u) { return u->domainname; }, UTS_PROC_DOMAINNAME);
}

}

SYSCALL_WRAPPER(newuname, sys_newuname)
SYSCALL_WRAPPER(sethostname, sys_sethostname)
SYSCALL_WRAPPER(setdomainname, sys_setdomainname)
