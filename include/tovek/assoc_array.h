/*
 * Associative arrays: objects indexed by keys of any length, in a 16-way
 * radix tree over the key bits with shortcuts over runs of bits that all
 * keys below share. Readers find and iterate under RCU without locks.
 * Writers prepare a change as an edit (every allocation made up front, so
 * preparing is the only step that can fail), then apply it with a few
 * ordered stores; what it replaced is freed after a grace period.
 * Writers are serialised by the caller, and an edit is applied or
 * cancelled before the next one is prepared.
 */
#pragma once

#include <tovek/types.h>

struct assoc_array_ptr;

struct assoc_array {
	struct assoc_array_ptr *root;  // the top node or shortcut; NULL when empty
	u64 nr_leaves_on_tree;
};

/* The array never reads keys itself: the user describes them. */
struct assoc_array_ops {
	/* The 64-bit word of the index key holding bit level (rounded down to 64). */
	unsigned long (*get_key_chunk)(const void *index_key, int level);
	/* The same for the key of an object. */
	unsigned long (*get_object_key_chunk)(const void *object, int level);
	/* Whether the object has exactly that key. */
	bool (*compare_object)(const void *object, const void *index_key);
	/* The first bit at which the keys of object and index_key differ; -1 when equal. */
	int (*diff_objects)(const void *object, const void *index_key);
	void (*free_object)(void *object);
};

struct assoc_array_edit;

static inline void assoc_array_init(struct assoc_array *array)
{
	array->root = nullptr;
	array->nr_leaves_on_tree = 0;
}

extern "C" {
/* The object with that key, or NULL (RCU read side). */
void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops,
		       const void *index_key);
/*
 * iterator(object, data) for every object; stops at the first non-zero
 * result and returns it, else 0. Under RCU a concurrent change may show
 * an object twice, never miss one.
 */
int assoc_array_iterate(const struct assoc_array *array, int (*iterator)(const void *object, void *iterator_data),
			void *iterator_data);

/*
 * An edit that stores object under the key, replacing (and later freeing)
 * the object already there; ERR_PTR(-ENOMEM). object may be NULL until
 * assoc_array_insert_set_object sets it, but its bit 0 must be clear.
 */
struct assoc_array_edit *assoc_array_insert(struct assoc_array *array, const struct assoc_array_ops *ops,
					    const void *index_key, void *object);
void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object);
/* An edit that removes (and later frees) the key's object; NULL when absent, or ERR_PTR(-ENOMEM). */
struct assoc_array_edit *assoc_array_delete(struct assoc_array *array, const struct assoc_array_ops *ops,
					    const void *index_key);
/* An edit that empties the array, freeing its objects; NULL when it is empty, or ERR_PTR(-ENOMEM). */
struct assoc_array_edit *assoc_array_clear(struct assoc_array *array, const struct assoc_array_ops *ops);
/* Makes the change; the edit and what it displaced are freed after a grace period. */
void assoc_array_apply_edit(struct assoc_array_edit *edit);
/* Drops a prepared edit: the array is unchanged. */
void assoc_array_cancel_edit(struct assoc_array_edit *edit);

/*
 * Rebuilds the tree with only the objects for which iterator(object,
 * data) is true, compacted. The objects left out stay the caller's to
 * release (after a grace period: readers may still see them). 0, or
 * -ENOMEM with the array unchanged.
 */
int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
		   bool (*iterator)(void *object, void *iterator_data), void *iterator_data);
/* Frees the whole tree now, each object with free_object; the array is left empty. */
void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops);
}
