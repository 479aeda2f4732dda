/*
 * klist: a list whose nodes are reference-counted, so that an iterator can
 * stand on a node, let its caller sleep without the list's lock, and go on
 * while other threads add and delete nodes. Deleting a node marks it dead
 * and drops the list's reference; the node leaves the list when the last
 * iterator standing on it moves on.
 */
#pragma once

#include <tovek/kref.h>
#include <tovek/list.h>
#include <tovek/spinlock.h>

struct klist_node;

struct klist {
	spinlock_t k_lock;
	struct list_head k_list __guarded_by(k_lock);
	/* Called when a node joins (before the lock) and when its last reference goes (after it). */
	void (*get)(struct klist_node *);
	void (*put)(struct klist_node *);
};

struct klist_node {
	/*
	 * The owning list, with bit 0 set once the node is dead; NULL while on
	 * no list. Changed under the owner's k_lock once the node is added.
	 */
	void *n_klist;
	struct list_head n_node; // on the owner's k_list, under its k_lock
	struct kref n_ref;	 // the list's reference and one per iterator on the node
};

struct klist_iter {
	struct klist *i_klist;
	struct klist_node *i_cur; // the node the iterator holds a reference on
};

extern "C" {
void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *));

void klist_add_head(struct klist_node *n, struct klist *k);
void klist_add_tail(struct klist_node *n, struct klist *k);
/* Next to pos, on pos's list. */
void klist_add_behind(struct klist_node *n, struct klist_node *pos);
void klist_add_before(struct klist_node *n, struct klist_node *pos);

/* Marks the node dead and drops the list's reference; deleting it again only warns. */
void klist_del(struct klist_node *n);
/* klist_del, then sleeps until every iterator has left the node. */
void klist_remove(struct klist_node *n);
/* 1 while the node is on a list, also dead and still held by an iterator. */
int klist_node_attached(struct klist_node *n);

void klist_iter_init(struct klist *k, struct klist_iter *i);
/* An iterator at n, or at the head when n's last reference is already gone. */
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n);
void klist_iter_exit(struct klist_iter *i);
/* The next / previous live node, which the iterator then holds; NULL at the end. */
struct klist_node *klist_next(struct klist_iter *i);
struct klist_node *klist_prev(struct klist_iter *i);
}
