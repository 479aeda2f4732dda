/*
 * Test objects for the resizable hash table and a table of them for one
 * test scope: n objects with distinct keys, destroyed with the table at
 * scope end.
 */
#pragma once

#include <tovek/rhashtable.h>
#include <tovek/slab.h>

struct test_obj {
	u32 key;
	struct rhash_head node;
	unsigned int seen;	// times a walk returned it
};

struct test_list_obj {
	u32 key;
	struct rhlist_head node;
	unsigned int seen;
};

constexpr struct rhashtable_params test_params = {
	.key_len = sizeof(u32),
	.key_offset = __builtin_offsetof(struct test_obj, key),
	.head_offset = __builtin_offsetof(struct test_obj, node),
};

constexpr struct rhashtable_params test_shrinking_params = {
	.key_len = sizeof(u32),
	.key_offset = __builtin_offsetof(struct test_obj, key),
	.head_offset = __builtin_offsetof(struct test_obj, node),
	.automatic_shrinking = true,
};

/* Every key in one bucket: chains grow as long as the test wants. */
inline u32 test_same_bucket_hash(const void *data, u32 len, u32 seed)
{
	return 5;
}

constexpr struct rhashtable_params test_one_bucket_params = {
	.key_len = sizeof(u32),
	.key_offset = __builtin_offsetof(struct test_obj, key),
	.head_offset = __builtin_offsetof(struct test_obj, node),
	.hashfn = test_same_bucket_hash,
};

constexpr struct rhashtable_params test_list_params = {
	.key_len = sizeof(u32),
	.key_offset = __builtin_offsetof(struct test_list_obj, key),
	.head_offset = __builtin_offsetof(struct test_list_obj, node),
	.automatic_shrinking = true,
};

constexpr u32 test_key(unsigned int i)
{
	return i * 7919u + 3;
}

class obj_table {
public:
	obj_table(const struct rhashtable_params &params, unsigned int n)
		: params_(params), n_(n)
	{
		init_err_ = rhashtable_init(&ht, &params_);
		objs = static_cast<struct test_obj *>(kcalloc(n, sizeof(*objs), GFP_KERNEL));
		if (objs)
			for (unsigned int i = 0; i < n; i++)
				objs[i].key = test_key(i);
	}
	~obj_table()
	{
		if (!init_err_)
			rhashtable_destroy(&ht);
		kfree(objs);
	}
	obj_table(const obj_table &) = delete;
	obj_table &operator=(const obj_table &) = delete;

	bool ok() const { return !init_err_ && objs; }
	unsigned int size() const { return ht.tbl->size; }
	int nelems() const { return atomic_read(&ht.nelems); }

	int insert(unsigned int i) { return rhashtable_insert_fast(&ht, &objs[i].node, params_); }
	int remove(unsigned int i) { return rhashtable_remove_fast(&ht, &objs[i].node, params_); }
	struct test_obj *find(u32 key)
	{
		return static_cast<struct test_obj *>(rhashtable_lookup_fast(&ht, &key, params_));
	}
	/* Inserts objects [from, to); false at the first failure. */
	bool insert_range(unsigned int from, unsigned int to)
	{
		for (unsigned int i = from; i < to; i++)
			if (insert(i))
				return false;
		return true;
	}
	/* Whether exactly the objects [from, to) are found, each by its key. */
	bool finds_range(unsigned int from, unsigned int to)
	{
		for (unsigned int i = 0; i < n_; i++)
			if (find(objs[i].key) != ((i >= from && i < to) ? &objs[i] : nullptr))
				return false;
		return true;
	}
	/* Whether exactly the objects marked present are found. */
	bool finds(const bool *present)
	{
		for (unsigned int i = 0; i < n_; i++)
			if (find(objs[i].key) != (present[i] ? &objs[i] : nullptr))
				return false;
		return true;
	}

	struct rhashtable ht;
	struct test_obj *objs;

private:
	const struct rhashtable_params params_;
	unsigned int n_;
	int init_err_;
};
