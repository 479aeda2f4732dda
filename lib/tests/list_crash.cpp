/*
 * Crash scenarios of the list checks: a corrupting list operation must
 * end in the corruption report and a fatal bug report, never return.
 */
#include <tovek/kernel.h>
#include <tovek/list.h>
#include <tovek/string.h>

extern "C" void ktest_crash_lib(const char *name);

static LIST_HEAD(crash_list);
static struct list_head crash_node;

/* The second deletion finds the poison the first one left. */
static noinline void crash_double_del(void)
{
	list_add(&crash_node, &crash_list);
	list_del(&crash_node);
	list_del(&crash_node);
}

/* Adding the head's own neighbour again would make it its own neighbour. */
static noinline void crash_double_add(void)
{
	list_add(&crash_node, &crash_list);
	list_add(&crash_node, &crash_list);
}

/* Returns when name is none of these scenarios. */
void ktest_crash_lib(const char *name)
{
	if (!strcmp(name, "list-double-del"))
		crash_double_del();
	else if (!strcmp(name, "list-double-add"))
		crash_double_add();
}
