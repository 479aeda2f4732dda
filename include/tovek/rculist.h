/*
 * Lists read without a lock while one writer changes them. Insertion
 * publishes a node only once its own links are set; deletion keeps the
 * forward link so a reader standing on the removed node can walk on,
 * and poisons only the backward one. A removed node may be freed or
 * reused only after a grace period (synchronize_rcu).
 */
#pragma once

#include <tovek/list.h>
#include <tovek/rcupdate.h>

static inline void __list_add_rcu(struct list_head *n, struct list_head *prev, struct list_head *next)
{
	if (!__list_add_valid(n, prev, next))
		return;

	n->next = next;
	n->prev = prev;
	rcu_assign_pointer(prev->next, n);
	next->prev = n;
}

static inline void list_add_rcu(struct list_head *n, struct list_head *head)
{
	__list_add_rcu(n, head, head->next);
}

static inline void list_add_tail_rcu(struct list_head *n, struct list_head *head)
{
	__list_add_rcu(n, head->prev, head);
}

static inline void list_del_rcu(struct list_head *entry)
{
	__list_del_entry(entry);
	entry->prev = LIST_POISON2;
}

/* old keeps its forward link for readers on it. */
static inline void list_replace_rcu(struct list_head *old, struct list_head *n)
{
	n->next = old->next;
	n->prev = old->prev;
	rcu_assign_pointer(n->prev->next, n);
	n->next->prev = n;
	old->prev = LIST_POISON2;
}

#define list_entry_rcu(ptr, type, member) container_of(rcu_dereference_raw(ptr), type, member)

#define list_for_each_entry_rcu(pos, head, member)                             \
	for (pos = list_entry_rcu((head)->next, __typeof__(*(pos)), member);   \
	     &pos->member != (head);                                           \
	     pos = list_entry_rcu(pos->member.next, __typeof__(*(pos)), member))

static inline void hlist_add_head_rcu(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;

	n->next = first;
	WRITE_ONCE(n->pprev, &h->first);
	rcu_assign_pointer(h->first, n);
	if (first)
		WRITE_ONCE(first->pprev, &n->next);
}

static inline void hlist_del_rcu(struct hlist_node *n)
{
	__hlist_del(n);
	WRITE_ONCE(n->pprev, (struct hlist_node **)LIST_POISON2);
}

/* n takes old's place; readers on old still find their way on. */
static inline void hlist_replace_rcu(struct hlist_node *old, struct hlist_node *n)
{
	struct hlist_node *next = old->next;

	n->next = next;
	WRITE_ONCE(n->pprev, old->pprev);
	rcu_assign_pointer(*n->pprev, n);
	if (next)
		WRITE_ONCE(next->pprev, &n->next);
	WRITE_ONCE(old->pprev, (struct hlist_node **)LIST_POISON2);
}

/* Leaves the node unhashed, so deleting it again does nothing. */
static inline void hlist_del_init_rcu(struct hlist_node *n)
{
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		WRITE_ONCE(n->pprev, nullptr);
	}
}

#define hlist_for_each_entry_rcu(pos, head, member)                            \
	for (pos = hlist_entry_safe(rcu_dereference_raw((head)->first),       \
				    __typeof__(*(pos)), member);               \
	     pos;                                                              \
	     pos = hlist_entry_safe(rcu_dereference_raw((pos)->member.next), \
				    __typeof__(*(pos)), member))
