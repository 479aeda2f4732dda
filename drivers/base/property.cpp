/*
 * The firmware-independent node interface: every call goes through the
 * node's operation table, so drivers need not know whether a node came
 * from the device tree or elsewhere. A NULL or error handle, or one whose
 * table lacks the operation, gives the neutral result (NULL, 0, false).
 */
#include <tovek/fwnode.h>
#include <tovek/err.h>

static bool fwnode_has_ops(const struct fwnode_handle *fwnode)
{
	return !IS_ERR_OR_NULL(fwnode) && fwnode->ops;
}

extern "C" {

const char *fwnode_get_name(const struct fwnode_handle *fwnode)
{
	if (!fwnode_has_ops(fwnode) || !fwnode->ops->get_name)
		return nullptr;
	return fwnode->ops->get_name(fwnode);
}

const char *fwnode_get_name_prefix(const struct fwnode_handle *fwnode)
{
	if (!fwnode_has_ops(fwnode) || !fwnode->ops->get_name_prefix)
		return nullptr;
	return fwnode->ops->get_name_prefix(fwnode);
}

struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode)
{
	if (!fwnode_has_ops(fwnode) || !fwnode->ops->get)
		return fwnode;
	return fwnode->ops->get(fwnode);
}

void fwnode_handle_put(struct fwnode_handle *fwnode)
{
	if (fwnode_has_ops(fwnode) && fwnode->ops->put)
		fwnode->ops->put(fwnode);
}

/* The parent, referenced. */
struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode)
{
	if (!fwnode_has_ops(fwnode) || !fwnode->ops->get_parent)
		return nullptr;
	return fwnode->ops->get_parent(fwnode);
}

unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode)
{
	unsigned int count = 0;
	struct fwnode_handle *parent = fwnode_get_parent(fwnode);

	while (parent) {
		count++;
		struct fwnode_handle *next = fwnode_get_parent(parent);
		fwnode_handle_put(parent);
		parent = next;
	}
	return count;
}

/* Ancestor number depth (0 is the node itself), referenced; NULL past the root. */
struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth)
{
	if (!fwnode_has_ops(fwnode))
		return nullptr;

	struct fwnode_handle *node = fwnode_handle_get(fwnode);

	for (; node && depth; depth--) {
		struct fwnode_handle *parent = fwnode_get_parent(node);
		fwnode_handle_put(node);
		node = parent;
	}
	return node;
}

}
