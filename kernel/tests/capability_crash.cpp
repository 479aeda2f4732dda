/*
 * Crash scenarios of capability checks: asking for a capability that
 * does not exist is a kernel bug, and stops the kernel instead of
 * answering some other capability's question.
 */
#include <tovek/capability.h>
#include <tovek/string.h>

extern "C" void ktest_crash_capability(const char *name)
{
	if (!strcmp(name, "capable-invalid-cap"))
		(void)capable(CAP_LAST_CAP + 1);
}
