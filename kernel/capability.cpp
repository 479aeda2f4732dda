/* Capability checks for the current task. */
#include <tovek/capability.h>
#include <tovek/sched.h>

/* PENDING(task): credentials and user namespaces; see capability.h. */
extern "C" bool capable(int cap)
{
	return current->mm == nullptr;
}
