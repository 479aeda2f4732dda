/*
 * The resizable hash table: set-up, insert/lookup/remove in their
 * variants, growing, shrinking, limits, the slow insertion paths, tables
 * with lists, nested tables, and lookups while a resize moves objects.
 */
#include <tovek/cpumask.h>
#include <tovek/jhash.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/preempt.h>
#include <tovek/rhashtable.h>
#include <tovek/slab.h>

#include <asm/processor.h>

#include "../../arch/arm64/kernel/tests/secondary_harness.h"
#include "../rhashtable_internal.h"
#include "rhashtable_fixture.h"

namespace {

u32 test_obj_hash(const void *data, u32 len, u32 seed)
{
	return jhash(data, sizeof(u32), seed);
}

int test_obj_cmp(struct rhashtable_compare_arg *arg, const void *obj)
{
	return static_cast<const struct test_obj *>(obj)->key != *static_cast<const u32 *>(arg->key);
}

/* Objects on the chain of bucket hash of tbl. */
unsigned int chain_length(const struct bucket_table *tbl, unsigned int hash)
{
	unsigned int n = 0;
	struct rhash_head *p;
	rht_for_each_rcu(p, tbl, hash)
		n++;
	return n;
}

/* Swaps in tbl as ht's current table, as a resize that published it would. */
void install_table(struct rhashtable *ht, struct bucket_table *tbl)
{
	struct bucket_table *old = ht->tbl;
	rcu_assign_pointer(ht->tbl, tbl);
	bucket_table_free(old);
}

} // namespace

/* ------------------------------------------------------------------ set-up */

static const struct {
	struct rhashtable_params params;
	unsigned int size, min_size, max_size, max_elems, locks_mul, key_len;
	bool word_hash;
} init_cases[] = {
	{ { .key_len = 4 }, 64, 4, 0, 1u << 31, 32, 1, true },
	{ { .nelem_hint = 100, .key_len = 4 }, 256, 4, 0, 1u << 31, 32, 1, true },
	{ { .nelem_hint = 10, .key_len = 4 }, 16, 4, 0, 1u << 31, 32, 1, true },
	{ { .key_len = 4, .min_size = 100 }, 128, 128, 0, 1u << 31, 32, 1, true },
	{ { .key_len = 4, .max_size = 1000 }, 64, 4, 512, 1024, 32, 1, true },
	{ { .key_len = 4, .max_size = 1u << 30 }, 64, 4, 1u << 30, 1u << 31, 32, 1, true },
	{ { .key_len = 4, .locks_mul = 3 }, 64, 4, 0, 1u << 31, 4, 1, true },
	{ { .key_len = 8 }, 64, 4, 0, 1u << 31, 32, 2, true },
	{ { .key_len = 6 }, 64, 4, 0, 1u << 31, 32, 6, false },
};

KTEST_TABLE(rhashtable, init_normalises_the_parameters, init_cases, c)
{
	struct rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &c.params), 0);
	EXPECT_EQ(ht.tbl->size, c.size);
	EXPECT_EQ(ht.p.min_size, c.min_size);
	EXPECT_EQ(ht.p.max_size, c.max_size);
	EXPECT_EQ(ht.max_elems, c.max_elems);
	EXPECT_EQ(ht.p.locks_mul, c.locks_mul);
	EXPECT_EQ(ht.key_len, c.key_len);
	EXPECT_TRUE(ht.p.hashfn == (c.word_hash ? rhashtable_jhash2 : jhash));
	EXPECT_EQ(atomic_read(&ht.nelems), 0);
	EXPECT_FALSE(ht.rhlist);

	// At most half a lock per bucket, else locks_mul per CPU (64 CPUs at most).
	unsigned int cpus = min(cpumask_weight(cpu_possible_mask), 64u);
	EXPECT_EQ(ht.tbl->locks_mask + 1, min(ht.tbl->size / 2, cpus * c.locks_mul));
	rhashtable_destroy(&ht);
}

KTEST(rhashtable, init_rejects_tables_without_a_way_to_hash)
{
	struct rhashtable ht;
	const struct rhashtable_params no_key = { .head_offset = 8 };
	const struct rhashtable_params no_compare = { .head_offset = 8, .obj_hashfn = test_obj_hash };
	EXPECT_EQ(rhashtable_init(&ht, &no_key), -EINVAL);
	EXPECT_EQ(rhashtable_init(&ht, &no_compare), -EINVAL);

	struct rhltable hlt;
	hlt.ht.rhlist = false;
	EXPECT_EQ(rhltable_init(&hlt, &no_key), -EINVAL);
	EXPECT_TRUE(hlt.ht.rhlist);
}

KTEST(rhashtable, empty_buckets_hold_their_own_marker)
{
	obj_table a(test_params, 0), b(test_params, 0);
	ASSERT_TRUE(a.ok() && b.ok());
	const struct bucket_table *tbl = a.ht.tbl;
	unsigned int own = 0;
	for (unsigned int i = 0; i < tbl->size; i++)
		own += reinterpret_cast<unsigned long>(tbl->buckets[i]) ==
		       (reinterpret_cast<unsigned long>(&tbl->buckets[i]) | 1);
	EXPECT_EQ(own, tbl->size);
	EXPECT_EQ(reinterpret_cast<unsigned long>(&tbl->buckets[0]) % 64, 0UL);
	EXPECT_TRUE(tbl->future_tbl == nullptr);
	// Two tables do not share a seed.
	EXPECT_NE(a.ht.tbl->hash_rnd, b.ht.tbl->hash_rnd);
}

/* ----------------------------------------------------- insert, lookup, remove */

KTEST(rhashtable, insert_lookup_remove)
{
	obj_table tab(test_params, 41);
	ASSERT_TRUE(tab.ok());
	ASSERT_TRUE(tab.insert_range(0, 40));
	EXPECT_EQ(tab.nelems(), 40);
	EXPECT_TRUE(tab.finds_range(0, 40));	// and not object 40, never inserted

	for (unsigned int i = 0; i < 40; i += 2)
		EXPECT_EQ(tab.remove(i), 0);
	EXPECT_EQ(tab.remove(0), -ENOENT);
	EXPECT_EQ(tab.remove(40), -ENOENT);
	EXPECT_EQ(tab.nelems(), 20);
	for (unsigned int i = 0; i < 40; i++)
		EXPECT_TRUE(tab.find(tab.objs[i].key) == (i % 2 ? &tab.objs[i] : nullptr));
}

KTEST(rhashtable, duplicate_keys_by_insert_variant)
{
	obj_table tab(test_params, 4);
	ASSERT_TRUE(tab.ok());
	tab.objs[1].key = tab.objs[0].key;
	tab.objs[2].key = tab.objs[0].key;

	// The plain insert does not look at keys: both objects go in.
	EXPECT_EQ(tab.insert(0), 0);
	EXPECT_EQ(tab.insert(1), 0);
	EXPECT_EQ(tab.nelems(), 2);
	EXPECT_EQ(tab.remove(1), 0);
	EXPECT_TRUE(tab.find(tab.objs[0].key) == &tab.objs[0]);

	// The looking-up inserts refuse a present key and change nothing.
	EXPECT_EQ(rhashtable_lookup_insert_fast(&tab.ht, &tab.objs[2].node, test_params), -EEXIST);
	EXPECT_TRUE(rhashtable_lookup_get_insert_fast(&tab.ht, &tab.objs[2].node, test_params) == &tab.objs[0]);
	EXPECT_EQ(tab.nelems(), 1);
	EXPECT_EQ(tab.remove(2), -ENOENT);

	EXPECT_TRUE(rhashtable_lookup_get_insert_fast(&tab.ht, &tab.objs[3].node, test_params) == nullptr);
	EXPECT_TRUE(tab.find(tab.objs[3].key) == &tab.objs[3]);
	EXPECT_EQ(tab.nelems(), 2);
}

KTEST(rhashtable, custom_object_hash_and_compare)
{
	static constexpr struct rhashtable_params params = {
		.head_offset = __builtin_offsetof(struct test_obj, node),
		.hashfn = test_obj_hash,
		.obj_hashfn = test_obj_hash,
		.obj_cmpfn = test_obj_cmp,
	};
	struct rhashtable ht;
	struct test_obj objs[3] = { { .key = 10 }, { .key = 20 }, { .key = 10 } };
	ASSERT_EQ(rhashtable_init(&ht, &params), 0);
	EXPECT_EQ(rhashtable_lookup_insert_key(&ht, &objs[0].key, &objs[0].node, params), 0);
	EXPECT_EQ(rhashtable_lookup_insert_key(&ht, &objs[1].key, &objs[1].node, params), 0);
	EXPECT_EQ(rhashtable_lookup_insert_key(&ht, &objs[2].key, &objs[2].node, params), -EEXIST);
	u32 key = 20;
	EXPECT_TRUE(rhashtable_lookup_fast(&ht, &key, params) == &objs[1]);
	rhashtable_destroy(&ht);
}

KTEST(rhashtable, replace_keeps_the_chain)
{
	obj_table tab(test_params, 3);
	ASSERT_TRUE(tab.ok());
	ASSERT_TRUE(tab.insert_range(0, 1));
	struct test_obj twin = { .key = tab.objs[0].key };

	tab.objs[1].key = twin.key;	// same bucket, but not in the table
	EXPECT_EQ(rhashtable_replace_fast(&tab.ht, &tab.objs[1].node, &twin.node, test_params), -ENOENT);
	EXPECT_EQ(rhashtable_replace_fast(&tab.ht, &tab.objs[0].node, &twin.node, test_params), 0);
	EXPECT_TRUE(tab.find(twin.key) == &twin);
	EXPECT_EQ(tab.remove(0), -ENOENT);

	// A key of another bucket cannot take twin's place.
	const struct bucket_table *tbl = tab.ht.tbl;
	unsigned int home = rht_head_hashfn(&tab.ht, tbl, &twin.node, test_params);
	while (rht_head_hashfn(&tab.ht, tbl, &tab.objs[2].node, test_params) == home)
		tab.objs[2].key++;
	EXPECT_EQ(rhashtable_replace_fast(&tab.ht, &twin.node, &tab.objs[2].node, test_params), -EINVAL);
	EXPECT_TRUE(tab.find(twin.key) == &twin);
	EXPECT_EQ(rhashtable_remove_fast(&tab.ht, &twin.node, test_params), 0);
}

/* ------------------------------------------------------- growing, shrinking */

KTEST(rhashtable, grows_on_the_49th_insert_into_64_buckets)
{
	obj_table tab(test_params, 49);
	ASSERT_TRUE(tab.ok());
	ASSERT_TRUE(tab.insert_range(0, 48));
	EXPECT_EQ(tab.size(), 64u);
	EXPECT_EQ(atomic_read(&tab.ht.run_work.pending), 0);

	EXPECT_EQ(tab.insert(48), 0);
	EXPECT_EQ(tab.size(), 128u);
	EXPECT_TRUE(tab.ht.tbl->future_tbl == nullptr);
	EXPECT_EQ(atomic_read(&tab.ht.run_work.pending), 0);
	EXPECT_EQ(tab.nelems(), 49);
	EXPECT_TRUE(tab.finds_range(0, 49));
}

KTEST(rhashtable, refuses_inserts_beyond_twice_max_size)
{
	static constexpr struct rhashtable_params params = {
		.key_len = sizeof(u32),
		.key_offset = __builtin_offsetof(struct test_obj, key),
		.head_offset = __builtin_offsetof(struct test_obj, node),
		.max_size = 1024,
	};
	obj_table tab(params, 2049);
	ASSERT_TRUE(tab.ok());
	EXPECT_EQ(tab.ht.max_elems, 2048u);
	EXPECT_TRUE(tab.insert_range(0, 2048));
	EXPECT_EQ(tab.size(), 1024u);
	EXPECT_EQ(tab.insert(2048), -E2BIG);
	EXPECT_EQ(tab.nelems(), 2048);
	EXPECT_TRUE(tab.find(tab.objs[2048].key) == nullptr);
	EXPECT_TRUE(tab.find(tab.objs[2047].key) == &tab.objs[2047]);
}

static const struct {
	const char *what;
	bool shrinking;
	u16 min_size;
	unsigned int size_at_38, size_at_37, size_at_0;
} shrink_cases[] = {
	{ "automatic shrinking", true, 0, 128, 64, 4 },
	{ "no shrinking", false, 0, 128, 128, 128 },
	{ "shrinking above min_size", true, 128, 128, 128, 128 },
};

KTEST_TABLE(rhashtable, shrinks_below_30_percent, shrink_cases, c)
{
	struct rhashtable_params params = test_params;
	params.automatic_shrinking = c.shrinking;
	params.min_size = c.min_size;
	obj_table tab(params, 49);
	ASSERT_TRUE(tab.ok());
	ASSERT_TRUE(tab.insert_range(0, 49));
	ASSERT_EQ(tab.size(), 128u);

	unsigned int i = 0;
	while (tab.nelems() > 38)
		EXPECT_EQ(tab.remove(i++), 0);
	EXPECT_EQ(tab.size(), c.size_at_38);
	EXPECT_EQ(tab.remove(i++), 0);
	EXPECT_EQ(tab.size(), c.size_at_37);	// 37 x 3 / 2 rounds up to 64
	EXPECT_TRUE(tab.finds_range(i, 49));
	while (i < 49)
		EXPECT_EQ(tab.remove(i++), 0);
	EXPECT_EQ(tab.size(), c.size_at_0);
	EXPECT_EQ(tab.nelems(), 0);
}

/* ------------------------------------------------------- slow insertion */

KTEST(rhashtable, a_long_chain_forces_a_new_seed)
{
	obj_table tab(test_one_bucket_params, 30);
	ASSERT_TRUE(tab.ok());
	u32 seed = tab.ht.tbl->hash_rnd;
	EXPECT_TRUE(tab.insert_range(0, 30));
	EXPECT_EQ(tab.size(), 64u);
	EXPECT_NE(tab.ht.tbl->hash_rnd, seed);
	EXPECT_EQ(chain_length(tab.ht.tbl, 5), 30u);
	EXPECT_TRUE(tab.finds_range(0, 30));
}

KTEST(rhashtable, busy_while_the_worker_cannot_run)
{
	obj_table tab(test_one_bucket_params, 40);
	ASSERT_TRUE(tab.ok());

	// With preemption off the worker stays queued: the first long chain
	// attaches a re-seeded table, which then fills up in turn.
	preempt_disable();
	unsigned int inserted = 0;
	int err = 0;
	while (inserted < 40 && !(err = tab.insert(inserted)))
		inserted++;
	preempt_enable();

	EXPECT_EQ(err, -EBUSY);
	EXPECT_EQ(inserted, 2 * RHT_ELASTICITY);
	EXPECT_EQ(tab.nelems(), static_cast<int>(inserted));
	EXPECT_TRUE(tab.finds_range(0, inserted));
	EXPECT_TRUE(tab.ht.tbl->future_tbl != nullptr);

	// Once the worker has moved everything over, inserts succeed again.
	rhashtable_run_pending_work(&tab.ht);
	EXPECT_TRUE(tab.ht.tbl->future_tbl == nullptr);
	EXPECT_EQ(chain_length(tab.ht.tbl, 5), inserted);
	EXPECT_TRUE(tab.insert_range(inserted, 40));
	EXPECT_TRUE(tab.finds_range(0, 40));
}

/* ------------------------------------------- lookups while objects move */

KTEST(rhashtable, lookups_find_every_object_at_every_step_of_a_resize)
	__no_lock_check("a failed ASSERT ends the case holding the table's mutex, in the worker's place")
{
	constexpr unsigned int n = 44;
	obj_table tab(test_params, n);
	ASSERT_TRUE(tab.ok());
	ASSERT_TRUE(tab.insert_range(0, 40));
	bool present[n] = {};
	for (unsigned int i = 0; i < 40; i++)
		present[i] = true;

	mutex_lock(&tab.ht.mutex);	// in the worker's place
	struct bucket_table *old_tbl = tab.ht.tbl;
	struct bucket_table *new_tbl = bucket_table_alloc(&tab.ht, 128, GFP_KERNEL);
	ASSERT_TRUE(new_tbl != nullptr);
	ASSERT_EQ(rhashtable_rehash_attach(&tab.ht, old_tbl, new_tbl), 0);
	EXPECT_EQ(rhashtable_rehash_attach(&tab.ht, old_tbl, new_tbl), -EEXIST);

	// One object at a time, every object is found after every move.
	unsigned int moves = 0, steps_all_found = 0;
	for (unsigned int b = 0; b < old_tbl->size; b++) {
		spinlock_t *lock = rht_bucket_lock(old_tbl, b);
		for (;;) {
			rht_lock(lock);
			int err = rhashtable_rehash_one(&tab.ht, b);
			rht_unlock(lock);
			if (err) {
				EXPECT_EQ(err, -ENOENT);
				break;
			}
			moves++;
			steps_all_found += tab.finds(present);
		}
		EXPECT_EQ(rhashtable_rehash_chain(&tab.ht, b), 0);
		EXPECT_EQ(old_tbl->rehash, b + 1);

		if (b != old_tbl->size / 2)
			continue;
		// Halfway: new objects land in the new table only, a key is
		// unique across both tables, removals find moved and unmoved
		// objects alike.
		EXPECT_EQ(tab.insert(40), 0);
		EXPECT_EQ(rhashtable_lookup_insert_fast(&tab.ht, &tab.objs[41].node, test_params), 0);
		present[40] = present[41] = true;
		for (unsigned int i = 40; i < 42; i++) {
			unsigned int old_hash = rht_head_hashfn(&tab.ht, old_tbl, &tab.objs[i].node, test_params);
			struct rhash_head *p;
			bool on_old_chain = false;
			rht_for_each_rcu(p, old_tbl, old_hash)
				on_old_chain |= p == &tab.objs[i].node;
			EXPECT_FALSE(on_old_chain);
		}
		unsigned int moved = 0, unmoved = 0;
		for (unsigned int i = 0; i < 40; i++) {
			bool has_moved = rht_head_hashfn(&tab.ht, old_tbl, &tab.objs[i].node, test_params) <= b;
			if (has_moved ? moved++ : unmoved++)
				continue;	// one twin and one removal of each kind
			tab.objs[42 + has_moved].key = tab.objs[i].key;
			EXPECT_EQ(rhashtable_lookup_insert_fast(&tab.ht, &tab.objs[42 + has_moved].node, test_params), -EEXIST);
			tab.objs[42 + has_moved].key = test_key(42 + has_moved);
			EXPECT_EQ(tab.remove(i), 0);
			present[i] = false;
		}
		EXPECT_TRUE(moved && unmoved);
		EXPECT_TRUE(tab.finds(present));
	}
	EXPECT_EQ(moves, 39u);	// one object was removed before its bucket's turn
	EXPECT_EQ(steps_all_found, moves);

	EXPECT_EQ(rhashtable_rehash_table(&tab.ht), 0);
	mutex_unlock(&tab.ht.mutex);
	EXPECT_TRUE(tab.ht.tbl == new_tbl);
	EXPECT_TRUE(tab.finds(present));
	EXPECT_EQ(tab.nelems(), 40);
}

namespace {

/*
 * Other CPUs look up keys that stay in the table while this one grows and
 * shrinks it. Only lookups run there: they take no locks, and the
 * spinlocks do not hold up across CPUs yet.
 */
struct lookup_race {
	obj_table *tab;
	unsigned int stable;	// objects [0, stable) are never removed
	int ready;
	int stop;
	unsigned long lookups;
	unsigned long misses;
};

void look_up_stable_keys(void *arg)
{
	auto *r = static_cast<lookup_race *>(arg);
	unsigned long lookups = 0, misses = 0;
	__atomic_fetch_add(&r->ready, 1, __ATOMIC_ACQ_REL);
	while (!__atomic_load_n(&r->stop, __ATOMIC_ACQUIRE))
		for (unsigned int i = 0; i < r->stable; i++, lookups++)
			misses += r->tab->find(r->tab->objs[i].key) != &r->tab->objs[i];
	__atomic_fetch_add(&r->lookups, lookups, __ATOMIC_RELAXED);
	__atomic_fetch_add(&r->misses, misses, __ATOMIC_RELAXED);
}

} // namespace

KTEST(rhashtable, lookups_on_other_cpus_never_miss_while_the_table_resizes)
{
	unsigned int secondaries = ktest_secondary_cpus();
	if (secondaries == 0) {
		ktest_skip(t, "needs secondary CPUs");
		return;
	}
	secondaries = min(secondaries, 3U);
	constexpr unsigned int stable = 32, n = 256;
	obj_table tab(test_shrinking_params, n);
	ASSERT_TRUE(tab.ok());
	ASSERT_TRUE(tab.insert_range(0, stable));

	static lookup_race r;
	memset(&r, 0, sizeof(r));
	r.tab = &tab;
	r.stable = stable;
	for (unsigned int cpu = 1; cpu <= secondaries; cpu++)
		ASSERT_EQ(ktest_start_secondary(cpu, look_up_stable_keys, &r), 0);
	while (__atomic_load_n(&r.ready, __ATOMIC_ACQUIRE) < static_cast<int>(secondaries))
		cpu_relax();

	// Each round grows the table to 512 buckets and shrinks it back to 64,
	// the worker moving the stable objects under the readers each time.
	unsigned int resizes = 0, size = tab.size();
	for (int round = 0; round < 20; round++) {
		for (unsigned int i = stable; i < n; i++) {
			EXPECT_EQ(tab.insert(i), 0);
			resizes += tab.size() != size;
			size = tab.size();
		}
		for (unsigned int i = stable; i < n; i++) {
			EXPECT_EQ(tab.remove(i), 0);
			resizes += tab.size() != size;
			size = tab.size();
		}
	}
	__atomic_store_n(&r.stop, 1, __ATOMIC_RELEASE);
	for (unsigned int cpu = 1; cpu <= secondaries; cpu++)
		ASSERT_TRUE(ktest_wait_secondary(cpu, 10000));
	rcu_barrier();	// the replaced tables, freed once the readers were out

	EXPECT_GE(resizes, 40u);
	EXPECT_NE(r.lookups, 0UL);
	EXPECT_EQ(r.misses, 0UL);
	EXPECT_TRUE(tab.finds_range(0, stable));
}

/* ---------------------------------------------------------------- rhltables */

namespace {

class list_table {
public:
	explicit list_table(unsigned int n)
	{
		err_ = rhltable_init(&hlt, &test_list_params);
		objs = static_cast<struct test_list_obj *>(kcalloc(n, sizeof(*objs), GFP_KERNEL));
	}
	~list_table()
	{
		if (!err_)
			rhltable_destroy(&hlt);
		kfree(objs);
	}
	list_table(const list_table &) = delete;
	list_table &operator=(const list_table &) = delete;

	bool ok() const { return !err_ && objs; }
	int insert(unsigned int i) { return rhltable_insert(&hlt, &objs[i].node, test_list_params); }
	int remove(unsigned int i) { return rhltable_remove(&hlt, &objs[i].node, test_list_params); }
	/* The objects of key, in list order, as indices; returns how many. */
	unsigned int members(u32 key, unsigned int *out, unsigned int max)
	{
		unsigned int n = 0;
		struct test_list_obj *obj;
		struct rhlist_head *pos;
		rcu_read_lock();
		rhl_for_each_entry_rcu(obj, pos, rhltable_lookup(&hlt, &key, test_list_params), node) {
			if (n < max)
				out[n] = static_cast<unsigned int>(obj - objs);
			n++;
		}
		rcu_read_unlock();
		return n;
	}

	struct rhltable hlt;
	struct test_list_obj *objs;

private:
	int err_;
};

} // namespace

KTEST(rhashtable, rhltable_lists_objects_of_one_key)
{
	list_table tab(4);
	ASSERT_TRUE(tab.ok());
	for (unsigned int i = 0; i < 3; i++)
		tab.objs[i].key = 77;
	tab.objs[3].key = 78;

	EXPECT_EQ(tab.insert(0), 0);
	EXPECT_EQ(tab.insert(1), 0);
	EXPECT_EQ(tab.insert(2), 0);
	EXPECT_EQ(tab.insert(3), 0);
	unsigned int m[4];
	ASSERT_EQ(tab.members(77, m, 4), 3u);
	EXPECT_TRUE(m[0] == 2 && m[1] == 1 && m[2] == 0);	// newest first
	// One chain entry per key, and the count is of chain entries.
	const struct bucket_table *tbl = tab.hlt.ht.tbl;
	struct rhash_head *p;
	unsigned int entries_of_77 = 0;
	rht_for_each_rcu(p, tbl, rht_head_hashfn(&tab.hlt.ht, tbl, &tab.objs[0].node.rhead, test_list_params))
		entries_of_77 += container_of(p, struct test_list_obj, node.rhead)->key == 77;
	EXPECT_EQ(entries_of_77, 1u);
	EXPECT_EQ(atomic_read(&tab.hlt.ht.nelems), 2);

	EXPECT_EQ(tab.remove(1), 0);	// from the middle of the list
	ASSERT_EQ(tab.members(77, m, 4), 2u);
	EXPECT_TRUE(m[0] == 2 && m[1] == 0);
	EXPECT_EQ(tab.remove(2), 0);	// the chain entry: the next member takes its place
	ASSERT_EQ(tab.members(77, m, 4), 1u);
	EXPECT_EQ(m[0], 0u);
	EXPECT_EQ(atomic_read(&tab.hlt.ht.nelems), 2);
	EXPECT_EQ(tab.remove(2), -ENOENT);

	EXPECT_EQ(tab.remove(0), 0);
	EXPECT_EQ(tab.members(77, m, 4), 0u);
	EXPECT_EQ(atomic_read(&tab.hlt.ht.nelems), 1);
	EXPECT_EQ(tab.remove(3), 0);
	EXPECT_EQ(atomic_read(&tab.hlt.ht.nelems), 0);
}

KTEST(rhashtable, rhltable_lists_move_with_a_resize)
{
	constexpr unsigned int keys = 60, per_key = 3;
	list_table tab(keys * per_key);
	ASSERT_TRUE(tab.ok());
	for (unsigned int i = 0; i < keys * per_key; i++) {
		tab.objs[i].key = test_key(i % keys);
		EXPECT_EQ(tab.insert(i), 0);
	}
	EXPECT_EQ(tab.hlt.ht.tbl->size, 128u);	// grown for 60 keys, not 180 objects
	EXPECT_EQ(atomic_read(&tab.hlt.ht.nelems), static_cast<int>(keys));

	unsigned int complete = 0;
	for (unsigned int k = 0; k < keys; k++) {
		unsigned int m[per_key + 1];
		complete += tab.members(test_key(k), m, per_key + 1) == per_key &&
			    m[0] == k + 2 * keys && m[1] == k + keys && m[2] == k;
	}
	EXPECT_EQ(complete, keys);
}

/* --------------------------------------------------------------- destruction */

namespace {

void count_free(void *ptr, void *arg)
{
	static_cast<struct test_obj *>(ptr)->seen++;
	(*static_cast<unsigned int *>(arg))++;
}

void count_list_free(void *ptr, void *arg)
{
	static_cast<struct test_list_obj *>(ptr)->seen++;
	(*static_cast<unsigned int *>(arg))++;
}

} // namespace

KTEST(rhashtable, free_and_destroy_frees_every_object_once)
{
	struct rhashtable ht;
	struct test_obj *objs = static_cast<struct test_obj *>(kcalloc(100, sizeof(*objs), GFP_KERNEL));
	ASSERT_TRUE(objs != nullptr);
	ASSERT_EQ(rhashtable_init(&ht, &test_params), 0);
	for (unsigned int i = 0; i < 100; i++) {
		objs[i].key = test_key(i);
		EXPECT_EQ(rhashtable_insert_fast(&ht, &objs[i].node, test_params), 0);
	}
	unsigned int freed = 0, once = 0;
	rhashtable_free_and_destroy(&ht, count_free, &freed);
	for (unsigned int i = 0; i < 100; i++)
		once += objs[i].seen == 1;
	EXPECT_EQ(freed, 100u);
	EXPECT_EQ(once, 100u);
	kfree(objs);

	struct rhltable hlt;
	auto *lobjs = static_cast<struct test_list_obj *>(kcalloc(30, sizeof(struct test_list_obj), GFP_KERNEL));
	ASSERT_TRUE(lobjs != nullptr);
	ASSERT_EQ(rhltable_init(&hlt, &test_list_params), 0);
	for (unsigned int i = 0; i < 30; i++) {
		lobjs[i].key = test_key(i % 7);
		EXPECT_EQ(rhltable_insert(&hlt, &lobjs[i].node, test_list_params), 0);
	}
	freed = once = 0;
	rhltable_free_and_destroy(&hlt, count_list_free, &freed);
	for (unsigned int i = 0; i < 30; i++)
		once += lobjs[i].seen == 1;
	EXPECT_EQ(freed, 30u);
	EXPECT_EQ(once, 30u);
	kfree(lobjs);
}

/* ------------------------------------------------------------ nested tables */

KTEST(rhashtable, nested_table_allocates_pages_as_buckets_are_used)
{
	obj_table tab(test_params, 20);
	ASSERT_TRUE(tab.ok());
	// 2^27 buckets: a top level of one bit, then two 13-bit levels.
	struct bucket_table *nested = bucket_table_alloc_nested(&tab.ht, 1UL << 27, GFP_KERNEL);
	ASSERT_TRUE(nested != nullptr);
	EXPECT_EQ(nested->nest, 1u);
	EXPECT_EQ(nested->locks_mask, 1u);	// at most 2^nest locks
	install_table(&tab.ht, nested);

	// Untouched: reads see the shared empty bucket, holding its own marker.
	struct rhash_head **empty = rht_bucket_nested(nested, 12345);
	EXPECT_TRUE(*empty == rht_marker_of(empty));

	ASSERT_TRUE(tab.insert_range(0, 20));
	EXPECT_TRUE(tab.finds_range(0, 20));
	unsigned int hash = rht_head_hashfn(&tab.ht, nested, &tab.objs[0].node, test_params);
	struct rhash_head **slot = rht_bucket_nested(nested, hash);
	EXPECT_TRUE(slot != empty);
	EXPECT_TRUE(slot == rht_bucket_nested_insert(&tab.ht, nested, hash));
	EXPECT_EQ(chain_length(nested, hash), 1u);
	// A leaf page starts as empty buckets, each with its own marker.
	struct rhash_head **neighbour = rht_bucket_nested(nested, hash ^ (1u << 14));
	EXPECT_TRUE(neighbour != empty);
	EXPECT_TRUE(*neighbour == rht_marker_of(neighbour));

	bool present[20];
	for (unsigned int i = 0; i < 20; i++) {
		present[i] = i % 2;
		if (!present[i])
			EXPECT_EQ(tab.remove(i), 0);
	}
	EXPECT_TRUE(tab.finds(present));
	EXPECT_EQ(tab.nelems(), 10);
}

static const struct {
	const char *what;
	bool as_future;	// attached behind a flat table, as a failed atomic allocation leaves it
} nested_cases[] = {
	{ "nested current table", false },
	{ "nested future table", true },
};

KTEST_TABLE(rhashtable, worker_replaces_a_nested_table_by_a_flat_one, nested_cases, c)
{
	obj_table tab(test_params, 100);
	ASSERT_TRUE(tab.ok());
	struct bucket_table *nested = bucket_table_alloc_nested(&tab.ht, 16384, GFP_KERNEL);
	ASSERT_TRUE(nested != nullptr);
	if (c.as_future) {
		ASSERT_TRUE(tab.insert_range(0, 30));
		ASSERT_EQ(rhashtable_rehash_attach(&tab.ht, tab.ht.tbl, nested), 0);
	} else {
		install_table(&tab.ht, nested);
	}
	ASSERT_TRUE(tab.insert_range(c.as_future ? 30 : 0, 100));
	EXPECT_TRUE(tab.finds_range(0, 100));

	rht_deferred_worker(&tab.ht);
	if (c.as_future)
		rhashtable_run_pending_work(&tab.ht);	// the second step: nested to flat
	EXPECT_EQ(atomic_read(&tab.ht.run_work.pending), 0);
	EXPECT_EQ(tab.ht.tbl->nest, 0u);
	EXPECT_EQ(tab.size(), 16384u);
	EXPECT_TRUE(tab.ht.tbl->future_tbl == nullptr);
	EXPECT_TRUE(tab.finds_range(0, 100));
	EXPECT_EQ(tab.nelems(), 100);
}
