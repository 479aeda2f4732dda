/*
 * The dumpable mode kept in an address space's flags, and the system-wide
 * mode that a change of privilege gives it.
 */
#include <tovek/bug.h>
#include <tovek/sched/coredump.h>

extern "C" {
int suid_dumpable = SUID_DUMP_DISABLE;

void set_dumpable(struct mm_struct *mm, int value)
{
	if (WARN_ON(static_cast<unsigned int>(value) > SUID_DUMP_ROOT))
		return;
	// Other flag bits change concurrently: replace only the mode's two.
	unsigned long old = READ_ONCE(mm->flags), updated;
	do {
		updated = (old & ~MMF_DUMPABLE_MASK) | static_cast<unsigned long>(value);
	} while (!try_cmpxchg(&mm->flags, &old, updated));
}
}
