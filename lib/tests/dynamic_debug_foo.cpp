/*
 * The built-in module "foo" of the dynamic-debug tests: debug sites whose
 * module name the tests and the boot options "foo.dyndbg=..." select.
 */
#undef KBUILD_MODNAME
#define KBUILD_MODNAME "foo"

#include "dynamic_debug_foo.h"
#include <tovek/printk.h>

noinline void ddebug_foo_say(int n)
{
	pr_debug("foo says %d\n", n);
}

noinline void ddebug_foo_other(void)
{
	pr_debug("foo again\n");
}
