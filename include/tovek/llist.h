/*
 * Lock-less singly linked stack: any number of CPUs push and any number
 * take the whole list at once without a lock; at most one caller at a
 * time takes single nodes with llist_del_first (that is what makes
 * reading a node's next safe there). NULL ends a chain.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/compiler.h>

struct llist_node {
	struct llist_node *next;
};

struct llist_head {
	struct llist_node *first;
};

#define LLIST_HEAD_INIT(name) { nullptr }
#define LLIST_HEAD(name) struct llist_head name = LLIST_HEAD_INIT(name)

static inline void init_llist_head(struct llist_head *list)
{
	list->first = nullptr;
}

#define llist_entry(ptr, type, member) container_of(ptr, type, member)

/*
 * The entry forms run off the end as a container_of of NULL; the member's
 * address is tested in integers so the compiler cannot assume it non-null.
 */
#define member_address_is_nonnull(ptr, member) \
	((uintptr_t)(ptr) + __builtin_offsetof(__typeof__(*(ptr)), member) != 0)

#define llist_for_each(pos, node) \
	for ((pos) = (node); pos; (pos) = (pos)->next)

/* n holds the next node while the body runs: the body may free pos. */
#define llist_for_each_safe(pos, n, node) \
	for ((pos) = (node); (pos) && ((n) = (pos)->next, true); (pos) = (n))

#define llist_for_each_entry(pos, node, member)                                \
	for ((pos) = llist_entry((node), __typeof__(*(pos)), member);          \
	     member_address_is_nonnull(pos, member);                           \
	     (pos) = llist_entry((pos)->member.next, __typeof__(*(pos)), member))

#define llist_for_each_entry_safe(pos, n, node, member)                        \
	for ((pos) = llist_entry((node), __typeof__(*(pos)), member);          \
	     member_address_is_nonnull(pos, member) &&                         \
		((n) = llist_entry((pos)->member.next, __typeof__(*(n)), member), true); \
	     (pos) = (n))

static inline bool llist_empty(const struct llist_head *head)
{
	return READ_ONCE(head->first) == nullptr;
}

static inline struct llist_node *llist_next(struct llist_node *node)
{
	return node->next;
}

extern "C" {
/* Pushes the chain new_first..new_last; true when the list was empty before. */
bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
		     struct llist_head *head);
/* Takes the newest node, or NULL; one caller at a time per list. */
struct llist_node *llist_del_first(struct llist_head *head);
/* Reverses a detached chain in place; returns its new first node. */
struct llist_node *llist_reverse_order(struct llist_node *head);
}

static inline bool llist_add(struct llist_node *n, struct llist_head *head)
{
	return llist_add_batch(n, n, head);
}

/* Takes the whole list, newest first. */
static inline struct llist_node *llist_del_all(struct llist_head *head)
{
	return xchg(&head->first, nullptr);
}
