/*
 * Walking the resizable hash table: every object once on a quiet table,
 * every object at least once across resizes (which the walk reports),
 * a stopped walk that resumes where it was even when its current object
 * was removed meanwhile, and tables with lists.
 */
#include <tovek/err.h>
#include <tovek/ktest.h>
#include <tovek/rhashtable.h>
#include <tovek/slab.h>

#include "rhashtable_fixture.h"

namespace {

struct walk_result {
	unsigned int objects;	// returned, repeats included
	unsigned int restarts;	// -EAGAIN from walk_next
};

/* Walks to the end without stopping, counting each object in its seen. */
template <typename Obj>
struct walk_result walk_rest(struct rhashtable_iter *iter)
{
	struct walk_result r = {};
	for (;;) {
		void *obj = rhashtable_walk_next(iter);
		if (!obj)
			return r;
		if (IS_ERR(obj)) {
			r.restarts += PTR_ERR(obj) == -EAGAIN;
			continue;
		}
		static_cast<Obj *>(obj)->seen++;
		r.objects++;
	}
}

/* How many of the first n objects were seen exactly (or at least) once. */
template <typename Obj>
unsigned int count_seen(const Obj *objs, unsigned int n, bool at_least)
{
	unsigned int c = 0;
	for (unsigned int i = 0; i < n; i++)
		c += at_least ? objs[i].seen >= 1 : objs[i].seen == 1;
	return c;
}

} // namespace

KTEST(rhashtable_walk, returns_every_object_once)
{
	obj_table tab(test_params, 200);
	ASSERT_TRUE(tab.ok() && tab.insert_range(0, 200));
	struct rhashtable_iter iter;
	rhashtable_walk_enter(&tab.ht, &iter);
	EXPECT_EQ(rhashtable_walk_start_check(&iter), 0);
	struct walk_result r = walk_rest<struct test_obj>(&iter);
	EXPECT_EQ(r.objects, 200u);
	EXPECT_EQ(r.restarts, 0u);
	EXPECT_EQ(count_seen(tab.objs, 200, false), 200u);

	// At the end the walk stays at the end.
	EXPECT_TRUE(iter.end_of_table);
	rhashtable_walk_stop(&iter);
	EXPECT_EQ(rhashtable_walk_start_check(&iter), 0);
	EXPECT_TRUE(rhashtable_walk_next(&iter) == nullptr);
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
}

KTEST(rhashtable_walk, restarts_after_a_resize_while_stopped)
{
	obj_table tab(test_params, 60);
	ASSERT_TRUE(tab.ok() && tab.insert_range(0, 40));
	struct rhashtable_iter iter;
	rhashtable_walk_enter(&tab.ht, &iter);
	rhashtable_walk_start(&iter);
	for (unsigned int i = 0; i < 10; i++)
		EXPECT_FALSE(IS_ERR_OR_NULL(rhashtable_walk_next(&iter)));
	rhashtable_walk_stop(&iter);

	ASSERT_TRUE(tab.insert_range(40, 60));	// grows to 128 buckets
	ASSERT_EQ(tab.size(), 128u);

	EXPECT_EQ(rhashtable_walk_start_check(&iter), -EAGAIN);
	EXPECT_EQ(iter.slot, 0u);
	EXPECT_EQ(iter.skip, 0u);
	EXPECT_TRUE(iter.walker.tbl == tab.ht.tbl);
	for (unsigned int i = 0; i < 60; i++)
		tab.objs[i].seen = 0;
	struct walk_result r = walk_rest<struct test_obj>(&iter);
	EXPECT_EQ(r.objects, 60u);
	EXPECT_EQ(count_seen(tab.objs, 60, false), 60u);
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
}

KTEST(rhashtable_walk, follows_a_resize_that_happens_while_walking)
{
	obj_table tab(test_params, 60);
	ASSERT_TRUE(tab.ok() && tab.insert_range(0, 40));
	struct rhashtable_iter iter;
	rhashtable_walk_enter(&tab.ht, &iter);
	rhashtable_walk_start(&iter);
	for (unsigned int i = 0; i < 5; i++) {
		auto *obj = static_cast<struct test_obj *>(rhashtable_walk_next(&iter));
		ASSERT_TRUE(!IS_ERR_OR_NULL(obj));
		obj->seen++;
	}
	// The worker runs here, moving everything while the walk holds RCU.
	ASSERT_TRUE(tab.insert_range(40, 60));
	ASSERT_EQ(tab.size(), 128u);

	struct walk_result r = walk_rest<struct test_obj>(&iter);
	EXPECT_EQ(r.restarts, 1u);
	EXPECT_EQ(count_seen(tab.objs, 60, true), 60u);
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
}

KTEST(rhashtable_walk, resumes_after_its_current_object_was_removed)
{
	// One bucket holds them all, so each removal shifts the rest of the chain.
	obj_table tab(test_one_bucket_params, 12);
	ASSERT_TRUE(tab.ok() && tab.insert_range(0, 12));
	struct rhashtable_iter iter;
	rhashtable_walk_enter(&tab.ht, &iter);

	unsigned int returned = 0;
	for (;;) {
		EXPECT_EQ(rhashtable_walk_start_check(&iter), 0);
		auto *obj = static_cast<struct test_obj *>(rhashtable_walk_next(&iter));
		rhashtable_walk_stop(&iter);
		if (IS_ERR_OR_NULL(obj))
			break;
		obj->seen++;
		returned++;
		EXPECT_EQ(rhashtable_remove_fast(&tab.ht, &obj->node, test_one_bucket_params), 0);
	}
	rhashtable_walk_exit(&iter);
	EXPECT_EQ(returned, 12u);
	EXPECT_EQ(count_seen(tab.objs, 12, false), 12u);
	EXPECT_EQ(tab.nelems(), 0);
}

KTEST(rhashtable_walk, peek_returns_the_current_object_again)
{
	obj_table tab(test_one_bucket_params, 3);
	ASSERT_TRUE(tab.ok() && tab.insert_range(0, 3));
	struct rhashtable_iter iter;
	rhashtable_walk_enter(&tab.ht, &iter);
	rhashtable_walk_start(&iter);

	void *first = rhashtable_walk_peek(&iter);	// no current one yet: the first
	ASSERT_TRUE(!IS_ERR_OR_NULL(first));
	EXPECT_TRUE(rhashtable_walk_peek(&iter) == first);
	void *second = rhashtable_walk_next(&iter);
	EXPECT_FALSE(IS_ERR_OR_NULL(second));
	EXPECT_TRUE(second != first);
	EXPECT_TRUE(rhashtable_walk_peek(&iter) == second);

	// Still current after a stop; once removed, peek offers the next one.
	rhashtable_walk_stop(&iter);
	EXPECT_EQ(rhashtable_walk_start_check(&iter), 0);
	EXPECT_TRUE(rhashtable_walk_peek(&iter) == second);
	rhashtable_walk_stop(&iter);
	EXPECT_EQ(rhashtable_remove_fast(&tab.ht, &static_cast<struct test_obj *>(second)->node,
					 test_one_bucket_params), 0);
	EXPECT_EQ(rhashtable_walk_start_check(&iter), 0);
	void *third = rhashtable_walk_peek(&iter);
	EXPECT_FALSE(IS_ERR_OR_NULL(third));
	EXPECT_TRUE(third != first && third != second);
	EXPECT_TRUE(rhashtable_walk_next(&iter) == nullptr);
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
}

KTEST(rhashtable_walk, rhltable_walk_returns_every_list_member)
{
	constexpr unsigned int n = 60;
	struct rhltable hlt;
	auto *objs = static_cast<struct test_list_obj *>(kcalloc(n, sizeof(struct test_list_obj), GFP_KERNEL));
	ASSERT_TRUE(objs != nullptr);
	ASSERT_EQ(rhltable_init(&hlt, &test_list_params), 0);
	for (unsigned int i = 0; i < n; i++) {
		objs[i].key = test_key(i % 20);
		EXPECT_EQ(rhltable_insert(&hlt, &objs[i].node, test_list_params), 0);
	}

	struct rhashtable_iter iter;
	rhltable_walk_enter(&hlt, &iter);
	rhashtable_walk_start(&iter);
	// Stop in the middle of a key's list and resume there.
	unsigned int first_part = 0;
	while (first_part < 7) {
		auto *obj = static_cast<struct test_list_obj *>(rhashtable_walk_next(&iter));
		ASSERT_TRUE(!IS_ERR_OR_NULL(obj));
		obj->seen++;
		first_part++;
	}
	rhashtable_walk_stop(&iter);
	EXPECT_EQ(rhashtable_walk_start_check(&iter), 0);
	struct walk_result r = walk_rest<struct test_list_obj>(&iter);
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);

	EXPECT_EQ(first_part + r.objects, n);
	EXPECT_EQ(count_seen(objs, n, false), n);
	rhltable_destroy(&hlt);
	kfree(objs);
}
