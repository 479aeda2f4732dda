/*
 * The read side of the live device tree: node references, walks, lookups
 * by path, name, type, compatible string and phandle, and properties.
 */
#include <tovek/of.h>
#include <tovek/kernel.h>
#include <tovek/string.h>

extern "C" {

struct device_node *of_root;
struct device_node *of_chosen;
struct device_node *of_aliases;
struct device_node *of_stdout;
const char *of_stdout_options;
DEFINE_RAW_SPINLOCK(devtree_lock);
DEFINE_MUTEX(of_mutex);

struct property *__of_find_property(const struct device_node *np, const char *name, int *lenp)
{
	if (!np)
		return nullptr;
	for (struct property *pp = np->properties; pp; pp = pp->next) {
		if (!strcmp(pp->name, name)) {
			if (lenp)
				*lenp = pp->length;
			return pp;
		}
	}
	return nullptr;
}

struct property *of_find_property(const struct device_node *np, const char *name, int *lenp)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&devtree_lock, flags);
	struct property *pp = __of_find_property(np, name, lenp);
	raw_spin_unlock_irqrestore(&devtree_lock, flags);
	return pp;
}

const void *__of_get_property(const struct device_node *np, const char *name, int *lenp)
{
	struct property *pp = __of_find_property(np, name, lenp);
	return pp ? pp->value : nullptr;
}

const void *of_get_property(const struct device_node *np, const char *name, int *lenp)
{
	struct property *pp = of_find_property(np, name, lenp);
	return pp ? pp->value : nullptr;
}

}
