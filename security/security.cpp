/* Security-module hooks. */
#include <tovek/capability.h>
#include <tovek/errno.h>
#include <tovek/security.h>

/* PENDING(lsm): the hook of the loaded security modules; see security.h. */
extern "C" int security_syslog(int type)
{
	return capable(CAP_SYSLOG) ? 0 : -EPERM;
}

/* Setting the clock or the zone needs CAP_SYS_TIME. */
extern "C" int security_settime64(const struct timespec64 *ts, const struct timezone *tz)
{
	return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}
