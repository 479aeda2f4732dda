/* Capability checks for the current task. */
#include <tovek/capability.h>
#include <tovek/sched.h>

/* PENDING(task): credentials and user namespaces; see capability.h. */
extern "C" bool capable(int cap)
{
	return current->mm == nullptr;
}

/* PENDING(task): user namespaces; every namespace answers as the initial one. */
extern "C" bool ns_capable(struct user_namespace *, int cap)
{
	return capable(cap);
}

/*
 * PENDING(task): credentials. capable() answers for the current task; for
 * another task the same rule applies to its own address space.
 */
extern "C" bool has_capability_noaudit(struct task_struct *t, int cap)
{
	if (t == current)
		return capable(cap);
	return t->mm == nullptr;
}
