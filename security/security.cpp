/* Security-module hooks. */
#include <tovek/capability.h>
#include <tovek/errno.h>
#include <tovek/security.h>

/* PENDING: the hook of the loaded security modules; see security.h. */
extern "C" int security_syslog(int type)
{
	return capable(CAP_SYSLOG) ? 0 : -EPERM;
}
