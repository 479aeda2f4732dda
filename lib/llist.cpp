/*
 * The out-of-line lock-less list operations. The compare-and-exchanges
 * are fully ordered: a pushed chain is complete before another CPU can
 * take it, and a taken node's contents are seen as its pusher left them.
 */
#include <tovek/llist.h>

extern "C" bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
				struct llist_head *head)
{
	struct llist_node *first = READ_ONCE(head->first);

	do {
		new_last->next = first;
	} while (!try_cmpxchg(&head->first, &first, new_first));

	return !first;
}

extern "C" struct llist_node *llist_del_first(struct llist_head *head)
{
	struct llist_node *entry = smp_load_acquire(&head->first);
	struct llist_node *next;

	// Reading entry->next is safe only because no other caller may take
	// entry meanwhile; a whole-list removal makes the exchange fail.
	do {
		if (!entry)
			return nullptr;
		next = READ_ONCE(entry->next);
	} while (!try_cmpxchg(&head->first, &entry, next));

	return entry;
}

extern "C" struct llist_node *llist_reverse_order(struct llist_node *head)
{
	struct llist_node *reversed = nullptr;

	while (head) {
		struct llist_node *tmp = head;

		head = head->next;
		tmp->next = reversed;
		reversed = tmp;
	}
	return reversed;
}
