/*
 * Associative arrays over a small key type of three 64-bit words, whose
 * chunks are the words themselves: tests pick key bits directly to force
 * clustering, shortcuts of any length and splits at any level. Every
 * change is followed by a full check of the tree's rules and a lookup of
 * every object.
 */
#include <tovek/assoc_array_priv.h>
#include <tovek/err.h>
#include <tovek/gfp.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/rcupdate.h>
#include <tovek/slab.h>
#include <tovek/string.h>

namespace {

constexpr int KEY_WORDS = 3;

struct tkey {
	u64 w[KEY_WORDS];
};

struct tobj {
	tkey key;
	int frees;     // free_object calls on it
	int visits;    // iterator calls on it
	bool present;  // in the array, as the test's model has it
};

unsigned long key_chunk(const tkey *k, int level)
{
	int i = level / ASSOC_ARRAY_KEY_CHUNK_SIZE;
	return i < KEY_WORDS ? k->w[i] : 0;
}

unsigned long get_key_chunk(const void *index_key, int level)
{
	return key_chunk(static_cast<const tkey *>(index_key), level);
}

unsigned long get_object_key_chunk(const void *object, int level)
{
	return key_chunk(&static_cast<const tobj *>(object)->key, level);
}

bool compare_object(const void *object, const void *index_key)
{
	return !memcmp(&static_cast<const tobj *>(object)->key, index_key, sizeof(tkey));
}

int diff_objects(const void *object, const void *index_key)
{
	const tkey *a = &static_cast<const tobj *>(object)->key, *b = static_cast<const tkey *>(index_key);
	for (int i = 0; i < KEY_WORDS; i++)
		if (u64 x = a->w[i] ^ b->w[i])
			return i * 64 + __builtin_ctzll(x);
	return -1;
}

void free_object(void *object)
{
	static_cast<tobj *>(object)->frees++;
}

constexpr struct assoc_array_ops test_ops = {
	get_key_chunk, get_object_key_chunk, compare_object, diff_objects, free_object,
};

unsigned int segment(const tkey &k, int level)
{
	return (key_chunk(&k, level) >> (level % 64)) & ASSOC_ARRAY_FAN_MASK;
}

/* ------------------------------------------------------------ the checker */

/* What every leaf below a point must satisfy, from the metadata above it. */
struct rule {
	int level;       // a slot: the segment at level is seg
	unsigned int seg;
	const assoc_array_shortcut *sc;  // or a shortcut: the key bits below sc->skip_to_level match
};

struct checker {
	const assoc_array *array;
	bool ok = true;
	const char *why = nullptr;
	rule rules[64];
	int nr_rules = 0;

	void fail(const char *what)
	{
		if (ok)
			why = what;
		ok = false;
	}

	void check_leaf(const tobj *obj)
	{
		for (int r = 0; r < nr_rules; r++) {
			const rule &ru = rules[r];
			if (!ru.sc) {
				if (segment(obj->key, ru.level) != ru.seg)
					fail("a leaf under a slot of another segment");
				continue;
			}
			for (int bit = 0; bit < ru.sc->skip_to_level; bit += 64) {
				u64 mask = ru.sc->skip_to_level - bit >= 64 ? ~0ULL : (1ULL << (ru.sc->skip_to_level - bit)) - 1;
				if ((key_chunk(&obj->key, bit) ^ ru.sc->index_key[bit / 64]) & mask)
					fail("a leaf under a shortcut whose key it does not match");
			}
		}
	}

	/* Checks the subtree at ptr standing at level; returns its leaves. */
	unsigned long check(const assoc_array_ptr *ptr, int level, const assoc_array_ptr *parent, int parent_slot)
	{
		if (nr_rules >= static_cast<int>(ARRAY_SIZE(rules))) {
			fail("too deep");
			return 0;
		}
		if (assoc_array_ptr_is_shortcut(ptr)) {
			const assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(ptr);
			if (sc->back_pointer != parent || (parent && sc->parent_slot != parent_slot))
				fail("shortcut back pointer");
			if (sc->skip_to_level % 4 || sc->skip_to_level < level + 4)
				fail("shortcut skips nothing or to a bad level");
			int words = assoc_array_shortcut_key_words(sc->skip_to_level);
			if (sc->skip_to_level % 64 && (sc->index_key[words - 1] >> (sc->skip_to_level % 64)))
				fail("shortcut key bits beyond its skip");
			if (!sc->next_node || !assoc_array_ptr_is_meta(sc->next_node) ||
			    assoc_array_ptr_is_shortcut(sc->next_node)) {
				fail("shortcut to something other than a node");
				return 0;
			}
			rules[nr_rules++] = { 0, 0, sc };
			unsigned long n = check(sc->next_node, sc->skip_to_level, ptr, 0);
			nr_rules--;
			return n;
		}

		const assoc_array_node *node = assoc_array_ptr_to_node(ptr);
		if (node->back_pointer != parent || (parent && node->parent_slot != parent_slot))
			fail("node back pointer");
		unsigned long leaves = 0;
		for (int s = 0; s < ASSOC_ARRAY_FAN_OUT; s++) {
			const assoc_array_ptr *p = node->slots[s];
			if (!p)
				continue;
			if (assoc_array_ptr_is_leaf(p)) {
				const tobj *obj = static_cast<const tobj *>(assoc_array_ptr_to_leaf(p));
				unsigned int seg = segment(obj->key, level);
				if (node->slots[seg] && assoc_array_ptr_is_meta(node->slots[seg]))
					fail("a leaf beside the metadata slot of its segment");
				if (assoc_array_find(array, &test_ops, &obj->key) != obj)
					fail("a leaf its own key does not find");
				check_leaf(obj);
				leaves++;
				continue;
			}
			rules[nr_rules++] = { level, static_cast<unsigned int>(s), nullptr };
			leaves += check(p, level + 4, ptr, s);
			nr_rules--;
		}
		if (node->nr_leaves_on_branch != leaves)
			fail("node leaf count");
		return leaves;
	}
};

/* The whole tree; "" when every rule holds, else the first broken one. */
const char *check_tree(const assoc_array *array)
{
	checker c;
	c.array = array;
	unsigned long leaves = array->root ? c.check(array->root, 0, nullptr, 0) : 0;
	if (leaves != array->nr_leaves_on_tree)
		c.fail("tree leaf count");
	return c.ok ? "" : c.why;
}

/* ------------------------------------------------------------ the fixture */

/* An array over a set of objects the test owns. */
struct fixture {
	assoc_array array;
	tobj *objs;
	int nr;

	explicit fixture(int n) : nr(n)
	{
		assoc_array_init(&array);
		objs = static_cast<tobj *>(kcalloc(static_cast<size_t>(n), sizeof(tobj), GFP_KERNEL));
	}
	~fixture()
	{
		assoc_array_destroy(&array, nullptr);
		rcu_barrier();
		kfree(objs);
	}
	fixture(const fixture &) = delete;
	fixture &operator=(const fixture &) = delete;

	bool insert(tobj *obj)
	{
		assoc_array_edit *edit = assoc_array_insert(&array, &test_ops, &obj->key, obj);
		if (IS_ERR(edit))
			return false;
		assoc_array_apply_edit(edit);
		obj->present = true;
		return true;
	}
	bool insert(int i)
	{
		return insert(&objs[i]);
	}
	/* Whether there was an object to remove. */
	bool remove(const tkey &key)
	{
		assoc_array_edit *edit = assoc_array_delete(&array, &test_ops, &key);
		if (!edit || IS_ERR(edit))
			return false;
		assoc_array_apply_edit(edit);
		return true;
	}
	bool remove(int i)
	{
		objs[i].present = false;
		return remove(objs[i].key);
	}
	void *find(const tkey &key)
	{
		return assoc_array_find(&array, &test_ops, &key);
	}
	/* Every object the model holds is found, and no other. */
	bool all_found()
	{
		for (int i = 0; i < nr; i++)
			if (find(objs[i].key) != (objs[i].present ? &objs[i] : nullptr))
				return false;
		return true;
	}
};

const assoc_array_node *root_node(const assoc_array &a)
{
	if (!a.root || !assoc_array_ptr_is_meta(a.root) || assoc_array_ptr_is_shortcut(a.root))
		return nullptr;
	return assoc_array_ptr_to_node(a.root);
}

const assoc_array_shortcut *as_shortcut(const assoc_array_ptr *p)
{
	return p && assoc_array_ptr_is_meta(p) && assoc_array_ptr_is_shortcut(p) ? assoc_array_ptr_to_shortcut(p)
										  : nullptr;
}

const assoc_array_node *as_node(const assoc_array_ptr *p)
{
	return p && assoc_array_ptr_is_meta(p) && assoc_array_ptr_is_node(p) ? assoc_array_ptr_to_node(p) : nullptr;
}

int leaves_in(const assoc_array_node *node)
{
	int n = 0;
	for (const assoc_array_ptr *p : node->slots)
		n += p && assoc_array_ptr_is_leaf(p);
	return n;
}

int metas_in(const assoc_array_node *node)
{
	int n = 0;
	for (const assoc_array_ptr *p : node->slots)
		n += p && assoc_array_ptr_is_meta(p);
	return n;
}

/* Keys (i << 4) | 5: all share their first segment. */
void clustered_keys(fixture &f, int n)
{
	for (int i = 0; i < n; i++)
		f.objs[i].key.w[0] = (static_cast<u64>(i) << 4) | 5;
}

int count_visit(const void *object, void *data)
{
	const_cast<tobj *>(static_cast<const tobj *>(object))->visits++;
	(*static_cast<int *>(data))++;
	return 0;
}

} // namespace

KTEST(assoc_array, empty_array_finds_and_changes_nothing)
{
	fixture f(1);
	int calls = 0;
	EXPECT_TRUE(f.find(f.objs[0].key) == nullptr);
	EXPECT_EQ(assoc_array_iterate(&f.array, count_visit, &calls), 0);
	EXPECT_EQ(calls, 0);
	EXPECT_TRUE(assoc_array_delete(&f.array, &test_ops, &f.objs[0].key) == nullptr);
	EXPECT_TRUE(assoc_array_clear(&f.array, &test_ops) == nullptr);
	EXPECT_EQ(assoc_array_gc(&f.array, &test_ops, [](void *, void *) { return true; }, nullptr), 0);
	EXPECT_TRUE(f.array.root == nullptr);
}

/*
 * Sixteen keys sharing their first segment fill the root; the 17th with
 * that segment too makes the root a shortcut to the first 4-bit group
 * where they part (bits 4-7 here), leading to a node and, in the slot the
 * two keys with segment 0 share, a node below it.
 */
KTEST(assoc_array, seventeenth_clustering_key_makes_a_shortcut)
{
	fixture f(17);
	clustered_keys(f, 17);
	for (int i = 0; i < 16; i++)
		ASSERT_TRUE(f.insert(i));
	const assoc_array_node *root = root_node(f.array);
	ASSERT_TRUE(root != nullptr);
	EXPECT_EQ(leaves_in(root), 16);

	ASSERT_TRUE(f.insert(16));
	EXPECT_STREQ(check_tree(&f.array), "");
	EXPECT_TRUE(f.all_found());
	EXPECT_EQ(f.array.nr_leaves_on_tree, 17ULL);

	const assoc_array_shortcut *sc = as_shortcut(f.array.root);
	ASSERT_TRUE(sc != nullptr);
	EXPECT_EQ(sc->skip_to_level, 4);
	EXPECT_EQ(sc->index_key[0], 5UL);
	const assoc_array_node *a = as_node(sc->next_node);
	ASSERT_TRUE(a != nullptr);
	EXPECT_EQ(a->nr_leaves_on_branch, 17UL);
	EXPECT_EQ(leaves_in(a), 15);
	const assoc_array_node *b = as_node(a->slots[0]);
	ASSERT_TRUE(b != nullptr);
	EXPECT_EQ(leaves_in(b), 2);
	EXPECT_EQ(b->parent_slot, 0);
}

/* A node whose leaves all share one segment the new key lacks moves them one level down. */
KTEST(assoc_array, full_node_splits_off_the_leaves_that_cluster)
{
	fixture f(17);
	clustered_keys(f, 16);
	f.objs[16].key.w[0] = 6;  // segment 6 at level 0
	for (int i = 0; i < 17; i++)
		ASSERT_TRUE(f.insert(i));
	EXPECT_STREQ(check_tree(&f.array), "");
	EXPECT_TRUE(f.all_found());
	const assoc_array_node *root = root_node(f.array);
	ASSERT_TRUE(root != nullptr);
	EXPECT_EQ(leaves_in(root), 1);
	const assoc_array_node *b = as_node(root->slots[5]);
	ASSERT_TRUE(b != nullptr);
	EXPECT_EQ(leaves_in(b), 16);
}

/* Same key again: the new object takes the slot, the old one is freed only after readers are gone. */
KTEST(assoc_array, replacing_an_object_frees_the_old_one_after_a_grace_period)
{
	fixture f(2);
	f.objs[1].key = f.objs[0].key = { { 0x1234, 7, 0 } };
	ASSERT_TRUE(f.insert(0));

	rcu_read_lock();
	assoc_array_edit *edit = assoc_array_insert(&f.array, &test_ops, &f.objs[1].key, &f.objs[1]);
	ASSERT_TRUE(!IS_ERR(edit));
	assoc_array_apply_edit(edit);
	EXPECT_EQ(f.find(f.objs[0].key), &f.objs[1]);
	EXPECT_EQ(f.objs[0].frees, 0);  // a reader may still hold it
	rcu_read_unlock();
	rcu_barrier();
	EXPECT_EQ(f.objs[0].frees, 1);
	EXPECT_EQ(f.objs[1].frees, 0);
	EXPECT_EQ(f.array.nr_leaves_on_tree, 1ULL);
}

KTEST(assoc_array, deleting_the_last_object_empties_the_array)
{
	fixture f(3);
	f.objs[0].key = { { 1, 0, 0 } };
	f.objs[1].key = { { 2, 0, 0 } };
	f.objs[2].key = { { 3, 0, 0 } };
	ASSERT_TRUE(f.insert(0));
	ASSERT_TRUE(f.insert(1));
	EXPECT_FALSE(f.remove(f.objs[2].key));  // absent
	EXPECT_TRUE(f.remove(0));
	EXPECT_EQ(f.array.nr_leaves_on_tree, 1ULL);
	EXPECT_TRUE(f.remove(1));
	EXPECT_TRUE(f.array.root == nullptr);
	EXPECT_EQ(f.array.nr_leaves_on_tree, 0ULL);
	rcu_barrier();
	EXPECT_EQ(f.objs[0].frees, 1);
	EXPECT_EQ(f.objs[1].frees, 1);
	EXPECT_FALSE(f.remove(1));
	// The empty array takes objects again.
	EXPECT_TRUE(f.insert(2));
	EXPECT_TRUE(f.all_found());
}

/*
 * Twenty leaves over two levels (15 in the node below the shortcut, 5 in
 * the node under its slot 0). Deletions keep both nodes while the upper
 * one holds more than 17; the deletion that starts from 17 collapses the
 * subtree into a single node of 16 leaves.
 */
KTEST(assoc_array, deletions_collapse_a_subtree_that_fits_one_node)
{
	fixture f(20);
	clustered_keys(f, 16);
	for (int i = 16; i < 20; i++)
		f.objs[i].key.w[0] = (static_cast<u64>(i - 15) << 8) | 5;  // segment 0 at level 4
	for (int i = 0; i < 20; i++)
		ASSERT_TRUE(f.insert(i));
	if (!EXPECT_STREQ(check_tree(&f.array), ""))
		return;
	const assoc_array_shortcut *sc = as_shortcut(f.array.root);
	ASSERT_TRUE(sc != nullptr);

	// Delete from the upper node: keys (i << 4) | 5 with i = 1, 2, ...
	for (int i = 1; i <= 4; i++) {
		const assoc_array_node *top = as_node(as_shortcut(f.array.root)->next_node);
		ASSERT_TRUE(top != nullptr);
		unsigned long before = top->nr_leaves_on_branch;
		EXPECT_TRUE(f.remove(i));
		EXPECT_STREQ(check_tree(&f.array), "");
		EXPECT_TRUE(f.all_found());
		top = as_node(as_shortcut(f.array.root)->next_node);
		ASSERT_TRUE(top != nullptr);
		EXPECT_EQ(metas_in(top), before <= 17 ? 0 : 1);
		EXPECT_EQ(leaves_in(top), before <= 17 ? 16 : static_cast<int>(before) - 1 - 5);
	}
	EXPECT_EQ(f.array.nr_leaves_on_tree, 16ULL);
}

/*
 * A collapse can leave 16 leaves sharing one segment in the node right
 * below a shortcut. The next key with that segment must not hang a second
 * shortcut below the first (walks, iteration and teardown all take what
 * follows a shortcut for a node): one longer shortcut replaces the old.
 */
KTEST(assoc_array, full_node_under_a_shortcut_lengthens_the_shortcut)
{
	fixture f(48);
	clustered_keys(f, 16);                       // objs 0-15: (i << 4) | 5
	for (int j = 1; j < 16; j++)                 // objs 16-30: (j << 8) | 5, segment 0 at level 4
		f.objs[15 + j].key.w[0] = (static_cast<u64>(j) << 8) | 5;
	f.objs[31].key.w[0] = (16ULL << 8) | 5;
	for (int i = 0; i <= 30; i++)
		ASSERT_TRUE(f.insert(i));
	// Empty the node below the shortcut of its own leaves: it collapses
	// into one node holding what was the subnode's.
	for (int i = 1; i < 16; i++)
		ASSERT_TRUE(f.remove(i));
	if (!EXPECT_STREQ(check_tree(&f.array), ""))
		return;
	const assoc_array_shortcut *sc = as_shortcut(f.array.root);
	ASSERT_TRUE(sc != nullptr);
	const assoc_array_node *below = as_node(sc->next_node);
	ASSERT_TRUE(below != nullptr);
	ASSERT_EQ(leaves_in(below), 16);

	ASSERT_TRUE(f.insert(31));
	EXPECT_STREQ(check_tree(&f.array), "");
	EXPECT_TRUE(f.all_found());
	sc = as_shortcut(f.array.root);
	ASSERT_TRUE(sc != nullptr);
	EXPECT_EQ(sc->skip_to_level, 8);
	EXPECT_TRUE(as_node(sc->next_node) != nullptr);
	int calls = 0;
	EXPECT_EQ(assoc_array_iterate(&f.array, count_visit, &calls), 0);
	EXPECT_EQ(calls, 17);
}

/*
 * A key leaving a shortcut at the 4-bit group diff: node A goes at diff,
 * behind a new shortcut from where the old one stood unless diff is that
 * very level, and the old path goes on from A through a shortcut to the
 * old skip level unless that is the next level. Root shortcut: keys share
 * bits 0-99. Slot shortcut: the same cluster under slot 5 of a root that
 * also holds one key of every other segment, so its shortcut stands at
 * level 4.
 */
struct mid_shortcut_case {
	bool in_slot;
	int flip_bit;      // the bit of the cluster's first key the new key flips
	int pre_skip;      // skip of the shortcut before node A; 0 when A takes the old one's place
	int post_skip;     // skip of the shortcut after A; 0 when the old node hangs in A
};

const mid_shortcut_case mid_shortcut_cases[] = {
	{ false, 1, 0, 100 },    // parts at the shortcut's own level: A replaces it
	{ false, 5, 4, 100 },    // parts at its second group
	{ false, 64, 64, 100 },  // a pre-shortcut ending on a word boundary keeps that word whole
	{ false, 70, 68, 100 },
	{ false, 97, 96, 0 },    // parts at the last group: the old node hangs in A
	{ true, 4, 0, 100 },
	{ true, 9, 8, 100 },
	{ true, 99, 96, 0 },
};

KTEST_TABLE(assoc_array, key_leaving_a_shortcut_splits_it, mid_shortcut_cases, c)
{
	fixture f(40);
	const tkey base = { { 0x5a5a5a5a5a5a5a55ULL, 0x0000000fedcba987ULL, 0 } };
	int n = 0;
	if (c.in_slot) {
		for (unsigned int seg = 0; seg < 16; seg++) {
			if (seg == 5)
				continue;
			f.objs[n].key = { { seg, 1, 1 } };
			ASSERT_TRUE(f.insert(n++));
		}
	}
	const int first = n;
	for (int i = 0; i < 17; i++) {
		f.objs[n].key = base;
		f.objs[n].key.w[1] |= static_cast<u64>(i) << 36;  // bits 100 on
		ASSERT_TRUE(f.insert(n++));
	}
	if (!EXPECT_STREQ(check_tree(&f.array), ""))
		return;
	const assoc_array_ptr *const *where = c.in_slot ? &root_node(f.array)->slots[5] : &f.array.root;
	const assoc_array_shortcut *old = as_shortcut(*where);
	ASSERT_TRUE(old != nullptr);
	ASSERT_EQ(old->skip_to_level, 100);

	tobj *odd = &f.objs[n++];
	odd->key = f.objs[first].key;
	odd->key.w[c.flip_bit / 64] ^= 1ULL << (c.flip_bit % 64);
	ASSERT_TRUE(f.insert(odd));
	EXPECT_STREQ(check_tree(&f.array), "");
	EXPECT_TRUE(f.all_found());

	const assoc_array_node *a;
	if (c.pre_skip) {
		const assoc_array_shortcut *pre = as_shortcut(*where);
		ASSERT_TRUE(pre != nullptr);
		EXPECT_EQ(pre->skip_to_level, c.pre_skip);
		a = as_node(pre->next_node);
	} else {
		a = as_node(*where);
	}
	ASSERT_TRUE(a != nullptr);
	EXPECT_EQ(a->nr_leaves_on_branch, 18UL);
	EXPECT_EQ(leaves_in(a), 1);
	ASSERT_EQ(metas_in(a), 1);
	for (const assoc_array_ptr *p : a->slots) {
		if (!p || assoc_array_ptr_is_leaf(p))
			continue;
		const assoc_array_shortcut *post = as_shortcut(p);
		if (c.post_skip) {
			ASSERT_TRUE(post != nullptr);
			EXPECT_EQ(post->skip_to_level, c.post_skip);
		} else {
			EXPECT_TRUE(post == nullptr);
		}
	}

	// And back: the odd key goes, the cluster stays reachable.
	EXPECT_TRUE(f.remove(static_cast<int>(odd - f.objs)));
	EXPECT_STREQ(check_tree(&f.array), "");
	EXPECT_TRUE(f.all_found());
}

namespace {

int stop_at_marked(const void *object, void *data)
{
	const tobj *obj = static_cast<const tobj *>(object);
	return obj->key.w[2] == 0xdead0000beefULL ? static_cast<int>(obj->key.w[0] & 0xffff) + 1 : 0;
}

/* Keys with long shared runs, so the tree has shortcuts and splits at many levels. */
void patterned_keys(fixture &f, u64 seed)
{
	static const tkey templates[] = {
		{ { 0, 0, 0 } },
		{ { ~0ULL, 0x123456789abcdef0ULL, 0 } },
		{ { 0x5555555555555555ULL, 0x5555555555555555ULL, 0x5555ULL } },
	};
	u64 state = seed;
	auto next = [&state](u64 bound) {
		state = state * 6364136223846793005ULL + 1442695040888963407ULL;
		return (state >> 33) % bound;
	};
	for (int i = 0; i < f.nr; i++) {
		for (;;) {
			tkey k = templates[next(ARRAY_SIZE(templates))];
			// One or two nibbles changed, anywhere in the three words.
			for (u64 changes = 1 + next(2); changes; changes--) {
				unsigned int nib = static_cast<unsigned int>(next(KEY_WORDS * 16));
				k.w[nib / 16] ^= (1 + next(15)) << (nib % 16 * 4);
			}
			bool dup = false;
			for (int j = 0; j < i && !dup; j++)
				dup = !memcmp(&f.objs[j].key, &k, sizeof(k));
			if (!dup) {
				f.objs[i].key = k;
				break;
			}
		}
	}
}

} // namespace

KTEST(assoc_array, iteration_visits_every_object_once)
{
	fixture f(300);
	patterned_keys(f, 1);
	for (int i = 0; i < f.nr; i++)
		ASSERT_TRUE(f.insert(i));
	if (!EXPECT_STREQ(check_tree(&f.array), ""))
		return;

	int calls = 0;
	EXPECT_EQ(assoc_array_iterate(&f.array, count_visit, &calls), 0);
	EXPECT_EQ(calls, f.nr);
	for (int i = 0; i < f.nr; i++)
		if (!EXPECT_EQ(f.objs[i].visits, 1))
			break;

	// The first non-zero answer ends the walk and is returned.
	ASSERT_TRUE(f.remove(150));
	f.objs[150].key.w[2] = 0xdead0000beefULL;
	f.objs[150].key.w[0] = 41;
	ASSERT_TRUE(f.insert(150));
	EXPECT_EQ(assoc_array_iterate(&f.array, stop_at_marked, nullptr), 42);
}

/*
 * Random insertions and deletions of patterned keys against the model,
 * the rules checked after every change, with collections in between.
 */
KTEST(assoc_array, random_changes_keep_every_rule)
{
	fixture f(240);
	patterned_keys(f, 7);
	u64 state = 99;
	auto next = [&state](u64 bound) {
		state = state * 6364136223846793005ULL + 1442695040888963407ULL;
		return (state >> 33) % bound;
	};
	unsigned long present = 0;
	for (int step = 0; step < 3000; step++) {
		int i = static_cast<int>(next(static_cast<u64>(f.nr)));
		bool grow = step % 1000 < 600 ? next(10) < 7 : next(10) < 3;
		if (grow && !f.objs[i].present) {
			ASSERT_TRUE(f.insert(i));
			present++;
		} else {
			bool was = f.objs[i].present;
			if (!EXPECT_EQ(f.remove(i), was))
				return;
			present -= was;
		}
		if (step % 500 == 499) {
			// Drop every third object still present.
			ASSERT_EQ(assoc_array_gc(&f.array, &test_ops,
						 [](void *object, void *) {
							 const tobj *obj = static_cast<const tobj *>(object);
							 return obj->key.w[0] % 3 != 0;
						 },
						 nullptr),
				  0);
			for (int j = 0; j < f.nr; j++) {
				if (f.objs[j].present && f.objs[j].key.w[0] % 3 == 0) {
					f.objs[j].present = false;
					present--;
				}
			}
		}
		const char *why = check_tree(&f.array);
		if (!EXPECT_STREQ(why, "") || !EXPECT_EQ(f.array.nr_leaves_on_tree, present) ||
		    !EXPECT_TRUE(f.all_found()))
			return;
	}
}

KTEST(assoc_array, gc_keeps_what_the_iterator_accepts_and_compacts)
{
	fixture f(200);
	patterned_keys(f, 3);
	for (int i = 0; i < f.nr; i++)
		ASSERT_TRUE(f.insert(i));

	// Keep the first 12 objects: they fit one node, which becomes the root.
	tobj *limit = &f.objs[12];
	ASSERT_EQ(assoc_array_gc(&f.array, &test_ops,
				 [](void *object, void *data) { return object < data; }, limit),
		  0);
	for (int i = 12; i < f.nr; i++)
		f.objs[i].present = false;
	EXPECT_STREQ(check_tree(&f.array), "");
	EXPECT_TRUE(f.all_found());
	EXPECT_EQ(f.array.nr_leaves_on_tree, 12ULL);
	const assoc_array_node *root = root_node(f.array);
	ASSERT_TRUE(root != nullptr);
	EXPECT_EQ(leaves_in(root), 12);
	EXPECT_EQ(metas_in(root), 0);
	rcu_barrier();
	// The ones left out are the caller's: the array freed nothing.
	for (int i = 0; i < f.nr; i++)
		if (!EXPECT_EQ(f.objs[i].frees, 0))
			break;

	// Rejecting everything leaves an empty node as the root.
	ASSERT_EQ(assoc_array_gc(&f.array, &test_ops, [](void *, void *) { return false; }, nullptr), 0);
	root = root_node(f.array);
	ASSERT_TRUE(root != nullptr);
	EXPECT_EQ(leaves_in(root) + metas_in(root), 0);
	EXPECT_EQ(f.array.nr_leaves_on_tree, 0ULL);
	for (int i = 0; i < f.nr; i++)
		f.objs[i].present = false;
	EXPECT_TRUE(f.all_found());
	EXPECT_TRUE(f.insert(5));
	EXPECT_STREQ(check_tree(&f.array), "");
}

/* A shortcut whose node keeps more than 16 leaves survives, copied as it was. */
KTEST(assoc_array, gc_copies_shortcuts_that_still_lead_somewhere)
{
	fixture f(40);
	const tkey base = { { 0x5a5a5a5a5a5a5a55ULL, 0x0000000fedcba987ULL, 0 } };
	for (int i = 0; i < 34; i++) {
		f.objs[i].key = base;
		f.objs[i].key.w[1] |= static_cast<u64>(i) << 36;
		ASSERT_TRUE(f.insert(i));
	}
	ASSERT_TRUE(as_shortcut(f.array.root) != nullptr);
	// Keep 20 of the 34: still more than a node holds, so the shortcut stays.
	ASSERT_EQ(assoc_array_gc(&f.array, &test_ops,
				 [](void *object, void *data) {
					 return object < static_cast<tobj *>(data);
				 },
				 &f.objs[20]),
		  0);
	for (int i = 20; i < 34; i++)
		f.objs[i].present = false;
	EXPECT_STREQ(check_tree(&f.array), "");
	EXPECT_TRUE(f.all_found());
	const assoc_array_shortcut *sc = as_shortcut(f.array.root);
	ASSERT_TRUE(sc != nullptr);
	EXPECT_EQ(sc->skip_to_level, 100);

	// Down to 10: the shortcut goes and one node holds them all.
	ASSERT_EQ(assoc_array_gc(&f.array, &test_ops,
				 [](void *object, void *data) {
					 return object < static_cast<tobj *>(data);
				 },
				 &f.objs[10]),
		  0);
	for (int i = 10; i < 20; i++)
		f.objs[i].present = false;
	EXPECT_STREQ(check_tree(&f.array), "");
	EXPECT_TRUE(f.all_found());
	EXPECT_TRUE(root_node(f.array) != nullptr);
}

KTEST(assoc_array, clear_frees_every_object_after_a_grace_period)
{
	fixture f(50);
	patterned_keys(f, 5);
	for (int i = 0; i < f.nr; i++)
		ASSERT_TRUE(f.insert(i));
	rcu_read_lock();
	assoc_array_edit *edit = assoc_array_clear(&f.array, &test_ops);
	ASSERT_TRUE(edit && !IS_ERR(edit));
	assoc_array_apply_edit(edit);
	EXPECT_TRUE(f.array.root == nullptr);
	EXPECT_EQ(f.array.nr_leaves_on_tree, 0ULL);
	EXPECT_EQ(f.objs[0].frees, 0);
	rcu_read_unlock();
	rcu_barrier();
	for (int i = 0; i < f.nr; i++)
		if (!EXPECT_EQ(f.objs[i].frees, 1))
			break;
}

KTEST(assoc_array, destroy_frees_every_object_at_once)
{
	fixture f(50);
	patterned_keys(f, 6);
	for (int i = 0; i < f.nr; i++)
		ASSERT_TRUE(f.insert(i));
	rcu_barrier();
	assoc_array_destroy(&f.array, &test_ops);
	EXPECT_TRUE(f.array.root == nullptr);
	EXPECT_EQ(f.array.nr_leaves_on_tree, 0ULL);
	for (int i = 0; i < f.nr; i++)
		if (!EXPECT_EQ(f.objs[i].frees, 1))
			break;
}

KTEST(assoc_array, cancelled_edits_leave_the_array_alone)
{
	fixture f(18);
	clustered_keys(f, 18);
	for (int i = 0; i < 16; i++)
		ASSERT_TRUE(f.insert(i));
	// An insertion that would split the full root, then a deletion.
	assoc_array_edit *edit = assoc_array_insert(&f.array, &test_ops, &f.objs[16].key, &f.objs[16]);
	ASSERT_TRUE(!IS_ERR(edit));
	assoc_array_cancel_edit(edit);
	edit = assoc_array_delete(&f.array, &test_ops, &f.objs[3].key);
	ASSERT_TRUE(edit && !IS_ERR(edit));
	assoc_array_cancel_edit(edit);
	EXPECT_STREQ(check_tree(&f.array), "");
	EXPECT_TRUE(f.all_found());
	EXPECT_EQ(leaves_in(root_node(f.array)), 16);
	rcu_barrier();
	EXPECT_EQ(f.objs[3].frees, 0);

	// An insertion prepared without its object gets it before applying.
	edit = assoc_array_insert(&f.array, &test_ops, &f.objs[17].key, nullptr);
	ASSERT_TRUE(!IS_ERR(edit));
	assoc_array_insert_set_object(edit, &f.objs[17]);
	assoc_array_apply_edit(edit);
	f.objs[17].present = true;
	EXPECT_STREQ(check_tree(&f.array), "");
	EXPECT_TRUE(f.all_found());
}
