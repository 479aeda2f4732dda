/*
 * Walking a resizable hash table: bucket by bucket under RCU, with a
 * position (bucket and objects passed in it) that survives stopping. A
 * stopped walker sits on its table's list, so a resize that frees the
 * table can tell it to restart; a walk that meets a resize while running
 * continues in the new table and may return objects twice.
 */
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/list.h>
#include <tovek/rhashtable.h>
#include <tovek/spinlock.h>

namespace {

/* The object to return for chain entry p at list member list. */
void *walk_object(struct rhashtable_iter *iter, struct rhash_head *p, struct rhlist_head *list)
{
	return rht_obj(iter->ht, iter->ht->rhlist ? &list->rhead : p);
}

/* Finds the object after the skip already returned, from the current bucket on. */
void *walk_find_next(struct rhashtable_iter *iter)
{
	struct bucket_table *tbl = iter->walker.tbl;
	bool rhlist = iter->ht->rhlist;

	if (!tbl)
		return nullptr;

	for (; iter->slot < tbl->size; iter->slot++) {
		unsigned int skip = iter->skip;
		struct rhash_head *p;

		rht_for_each_rcu(p, tbl, iter->slot) {
			if (!rhlist) {
				if (!skip) {
					iter->skip++;
					iter->p = p;
					return walk_object(iter, p, nullptr);
				}
				skip--;
				continue;
			}
			for (struct rhlist_head *list = container_of(p, struct rhlist_head, rhead); list;
			     list = rcu_dereference(list->next)) {
				if (!skip) {
					iter->skip++;
					iter->p = p;
					iter->list = list;
					return walk_object(iter, p, list);
				}
				skip--;
			}
		}
		iter->skip = 0;
	}

	iter->p = nullptr;

	// A resize may have moved objects on: finish in the table it filled.
	smp_rmb();
	iter->walker.tbl = rcu_dereference(tbl->future_tbl);
	if (iter->walker.tbl) {
		iter->slot = 0;
		iter->skip = 0;
		return ERR_PTR(-EAGAIN);
	}
	iter->end_of_table = true;
	return nullptr;
}

/*
 * Where the current object now sits in its bucket (counted as skip
 * expects), or 0 when it is gone.
 */
unsigned int position_of_current(struct rhashtable_iter *iter)
{
	unsigned int seen = 0;
	struct rhash_head *p;

	rht_for_each_rcu(p, iter->walker.tbl, iter->slot) {
		if (!iter->ht->rhlist) {
			seen++;
			if (p == iter->p)
				return seen;
			continue;
		}
		for (struct rhlist_head *list = container_of(p, struct rhlist_head, rhead); list;
		     list = rcu_dereference(list->next)) {
			seen++;
			if (list == iter->list) {
				iter->p = p;	// list may head the key's chain entry now
				return seen;
			}
		}
	}
	return 0;
}

} // namespace

extern "C" {

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter)
{
	iter->ht = ht;
	iter->p = nullptr;
	iter->list = nullptr;
	iter->slot = 0;
	iter->skip = 0;
	iter->end_of_table = false;

	spin_lock(&ht->lock);
	iter->walker.tbl = rcu_dereference_protected(ht->tbl, true);
	list_add(&iter->walker.list, &iter->walker.tbl->walkers);
	spin_unlock(&ht->lock);
}

void rhashtable_walk_exit(struct rhashtable_iter *iter)
{
	spin_lock(&iter->ht->lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
	spin_unlock(&iter->ht->lock);
}

int rhashtable_walk_start_check(struct rhashtable_iter *iter)
{
	struct rhashtable *ht = iter->ht;

	rcu_read_lock();

	spin_lock(&ht->lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
	spin_unlock(&ht->lock);

	if (iter->end_of_table)
		return 0;

	// The table was freed while the walk was stopped: start over.
	if (!iter->walker.tbl) {
		iter->walker.tbl = rcu_dereference(ht->tbl);
		iter->slot = 0;
		iter->skip = 0;
		iter->p = nullptr;
		iter->list = nullptr;
		return -EAGAIN;
	}

	if (iter->p) {
		unsigned int position = position_of_current(iter);
		if (position) {
			iter->skip = position;
		} else {
			// The current object went away while stopped. The skip
			// objects returned from this bucket included it: the one
			// after it now sits one place earlier.
			iter->p = nullptr;
			iter->list = nullptr;
			if (iter->skip)
				iter->skip--;
		}
	}
	return 0;
}

void *rhashtable_walk_next(struct rhashtable_iter *iter)
{
	struct rhash_head *p = iter->p;

	if (p) {
		struct rhlist_head *list = iter->list;
		if (!iter->ht->rhlist || !(list = rcu_dereference(list->next))) {
			p = rcu_dereference(p->next);
			list = container_of(p, struct rhlist_head, rhead);
		}
		if (!rht_is_a_nulls(p)) {
			iter->skip++;
			iter->p = p;
			iter->list = list;
			return walk_object(iter, p, list);
		}
		// The bucket is done: go on from the next one.
		iter->skip = 0;
		iter->slot++;
	}
	return walk_find_next(iter);
}

void *rhashtable_walk_peek(struct rhashtable_iter *iter)
{
	if (iter->p)
		return walk_object(iter, iter->p, iter->list);

	// No current object: the next one becomes current, so walk_next goes
	// on after it.
	return walk_find_next(iter);
}

void rhashtable_walk_stop(struct rhashtable_iter *iter)
{
	struct bucket_table *tbl = iter->walker.tbl;

	if (tbl) {
		struct rhashtable *ht = iter->ht;
		spin_lock(&ht->lock);
		// A table that is fully rehashed is about to be freed: restart later.
		if (tbl->rehash < tbl->size)
			list_add(&iter->walker.list, &tbl->walkers);
		else
			iter->walker.tbl = nullptr;
		spin_unlock(&ht->lock);
	}
	rcu_read_unlock();
}

} // extern "C"
