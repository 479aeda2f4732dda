/*
 * The dumpable mode of an address space: whether its tasks may be dumped
 * and traced by their own user, by nobody, or only by root.
 */
#pragma once

#include <tovek/mm_types.h>

#define SUID_DUMP_DISABLE 0 // nobody may dump or trace
#define SUID_DUMP_USER 1    // the owner may (the mode of an ordinary process)
#define SUID_DUMP_ROOT 2    // only root may; the dump is root's

extern "C" {
/* The mode an address space gets when its task's credentials change privilege. */
extern int suid_dumpable;
/* Stores mode (0, 1 or 2) in mm's flags; any other value is ignored. */
void set_dumpable(struct mm_struct *mm, int value);
}

static inline int get_dumpable(const struct mm_struct *mm)
{
	return static_cast<int>(READ_ONCE(mm->flags) & MMF_DUMPABLE_MASK);
}
