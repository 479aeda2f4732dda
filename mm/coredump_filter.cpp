/*
 * The initial core-dump filter of address spaces created without a
 * parent, and the boot option that sets it.
 */
#include <tovek/init.h>
#include <tovek/kstrtox.h>
#include <tovek/sched/mm.h>

extern "C" {
unsigned long default_dump_filter = MMF_DUMP_FILTER_DEFAULT;

/*
 * "coredump_filter=": a number in any base whose low bits become the
 * filter. Text that is not a number leaves the default alone rather than
 * switching every dump off; the option is consumed either way.
 */
int __init coredump_filter_setup(char *s)
{
	unsigned long val;
	if (s && !kstrtoul(s, 0, &val))
		default_dump_filter = (val << MMF_DUMP_FILTER_SHIFT) & MMF_DUMP_FILTER_MASK;
	return 1;
}
}
__setup("coredump_filter=", coredump_filter_setup);
