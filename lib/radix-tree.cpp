/*
 * The radix tree: the older interface to the XArray's tree, and the home
 * of the node cache both interfaces allocate from.
 */
#include <tovek/bug.h>
#include <tovek/init.h>
#include <tovek/list.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/xarray.h>

extern "C" {
struct kmem_cache *radix_tree_node_cachep;

/* Every node leaves the cache zeroed: freeing clears what it used. */
void radix_tree_node_ctor(void *arg)
{
	auto *node = static_cast<struct xa_node *>(arg);
	memset(node, 0, sizeof(*node));
	INIT_LIST_HEAD(&node->private_list);
}

void radix_tree_node_rcu_free(struct callback_head *head)
{
	struct xa_node *node = container_of(head, struct xa_node, callback_head);
	memset(node->slots, 0, sizeof(node->slots));
	memset(node->tags, 0, sizeof(node->tags));
	INIT_LIST_HEAD(&node->private_list);
	kmem_cache_free(radix_tree_node_cachep, node);
}

void __init radix_tree_init(void)
{
	radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(struct xa_node), 0,
		SLAB_PANIC_ON_ERROR | SLAB_RECLAIM_ACCOUNT, radix_tree_node_ctor);
	/* PENDING: radix_tree_cpu_dead as the teardown of "lib/radix:dead" (CPU hot-plug states). */
}
}
