/*
 * Priority-sorted lists: insertion walks the representatives of the
 * distinct priorities, so it costs one step per priority, not per node.
 */
#include <tovek/bug.h>
#include <tovek/plist.h>

extern "C" void plist_add(struct plist_node *node, struct plist_head *head)
{
	struct list_head *node_next = &head->node_list;
	struct plist_node *first, *iter, *prev = nullptr;

	// A node that is still linked somewhere would be torn out of that
	// list, leaving its old neighbours pointing at it: warn and leave
	// every list as it is rather than corrupt one.
	bool on_a_list = WARN_ON(!plist_node_empty(node));
	bool represents = WARN_ON(!list_empty(&node->prio_list));
	if (on_a_list || represents)
		return;

	if (plist_head_empty(head))
		goto insert_node;

	first = iter = plist_first(head);
	do {
		if (node->prio < iter->prio) {
			node_next = &iter->node_list;
			break;
		}
		prev = iter;
		iter = list_entry(iter->prio_list.next, struct plist_node, prio_list);
	} while (iter != first);

	// The first of its priority represents it; later equals stay off prio_list.
	if (!prev || prev->prio != node->prio)
		list_add_tail(&node->prio_list, &iter->prio_list);
insert_node:
	list_add_tail(&node->node_list, node_next);
}

extern "C" void plist_del(struct plist_node *node, struct plist_head *head)
{
	if (!list_empty(&node->prio_list)) {
		// The next node of the same priority takes over as representative.
		if (node->node_list.next != &head->node_list) {
			struct plist_node *next = plist_next(node);

			if (list_empty(&next->prio_list))
				list_add(&next->prio_list, &node->prio_list);
		}
		list_del_init(&node->prio_list);
	}
	list_del_init(&node->node_list);
}

extern "C" void plist_requeue(struct plist_node *node, struct plist_head *head)
{
	struct list_head *node_next = &head->node_list;
	struct plist_node *iter;

	BUG_ON(plist_head_empty(head));
	BUG_ON(plist_node_empty(node));

	if (node == plist_last(head))
		return;
	iter = plist_next(node);
	if (node->prio != iter->prio)
		return;

	plist_del(node, head);

	// iter has node's priority; the node goes in front of the first that does not.
	plist_for_each_continue(iter, head) {
		if (node->prio != iter->prio) {
			node_next = &iter->node_list;
			break;
		}
	}
	list_add_tail(&node->node_list, node_next);
}
