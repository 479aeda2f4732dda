/*
 * Node references. The boot tree lives in one block that is never freed,
 * so only nodes created at run time are released on their last put.
 * Run-time tree changes and changesets are not built, so no node or
 * property is dynamic yet and releasing them is not built either.
 */
#include <tovek/of.h>
#include <tovek/kernel.h>

extern "C" {

struct device_node *of_node_get(struct device_node *node)
{
	if (node)
		kobject_get(&node->kobj);
	return node;
}

void of_node_put(struct device_node *node)
{
	if (node)
		kobject_put(&node->kobj);
}

static void of_node_release(struct kobject *kobj)
{
	struct device_node *node = container_of(kobj, struct device_node, kobj);

	// Only run-time nodes can reach a count of zero; the boot tree keeps
	// the reference unflattening gave it.
	if (!of_node_check_flag(node, DT_NODE_DYNAMIC))
		pr_err("OF: ERROR: Bad of_node_put() on %pOF\n", node);
}

const struct kobj_type of_node_ktype = { .release = of_node_release };

}
