/*
 * Publishing the timekeeper to user space.
 * PENDING: the vDSO data page and time namespaces. Until the vDSO exists
 * user space reads time only through system calls, so there is nothing
 * to publish.
 */
#include <tovek/timekeeper_internal.h>

extern "C" void update_vsyscall(struct timekeeper *tk)
{
}

extern "C" void update_vsyscall_tz(void)
{
}
