/* An address space's dumpable mode: who may dump or inspect it. */
#pragma once

#include <tovek/compiler.h>
#include <tovek/mm_types.h>

#define SUID_DUMP_DISABLE 0 /* nobody but a privileged inspector */
#define SUID_DUMP_USER 1 /* its owner */
#define SUID_DUMP_ROOT 2 /* dumped readable by root only */

static inline int get_dumpable(const struct mm_struct *mm)
{
	return static_cast<int>(READ_ONCE(mm->flags) & MMF_DUMPABLE_MASK);
}
