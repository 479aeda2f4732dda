/*
 * The crash kernel's memory: the "crashkernel=" forms of the command line
 * and the ranges the boot reserves for it.
 */
#pragma once

#include <tovek/ioport.h>
#include <tovek/types.h>

extern "C" {
/* Reserved at boot; start and end inclusive, end 0 when nothing is reserved. */
extern struct resource crashk_res;
extern struct resource crashk_low_res;

/*
 * The "crashkernel=" form without a suffix, with ",high" and with ",low",
 * read against system_ram bytes of memory: 0 with *crash_size and
 * *crash_base set (both 0 on any error), -ENOENT when the line has no such
 * form, -EINVAL for a malformed value.
 */
int parse_crashkernel(const char *cmdline, unsigned long long system_ram,
		      unsigned long long *crash_size, unsigned long long *crash_base);
int parse_crashkernel_high(const char *cmdline, unsigned long long system_ram,
			   unsigned long long *crash_size, unsigned long long *crash_base);
int parse_crashkernel_low(const char *cmdline, unsigned long long system_ram,
			  unsigned long long *crash_size, unsigned long long *crash_base);
}
