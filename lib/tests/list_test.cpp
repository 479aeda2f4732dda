/*
 * Intrusive lists: ring order and poisoning, splicing, hash lists, the
 * RCU forms, the lock-less stack, priority lists and the stable sort.
 */
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/list.h>
#include <tovek/list_sort.h>
#include <tovek/llist.h>
#include <tovek/plist.h>
#include <tovek/rculist.h>
#include <tovek/string.h>

namespace {

struct item {
	int key;
	int idx;	// position in the input, to check stability
	struct list_head node;
	struct hlist_node hnode;
	struct llist_node lnode;
	struct plist_node pnode;
};

constexpr int MAX_ITEMS = 2000;
struct item items[MAX_ITEMS];

/* Writes the keys of the ring into out (at most n); returns how many there were. */
int keys_of(struct list_head *head, int *out, int n)
{
	struct item *it;
	int count = 0;

	list_for_each_entry(it, head, node) {
		if (count < n)
			out[count] = it->key;
		count++;
	}
	return count;
}

/* Every prev link mirrors a next link, all the way round. */
bool ring_consistent(const struct list_head *head)
{
	const struct list_head *p = head;

	do {
		if (p->next->prev != p)
			return false;
		p = p->next;
	} while (p != head);
	return true;
}

bool keys_are(struct list_head *head, const int *want, int n)
{
	int got[16];

	return keys_of(head, got, 16) == n && !memcmp(got, want, n * sizeof(int)) &&
	       ring_consistent(head);
}

void fill(struct list_head *head, int first, int n)
{
	for (int i = 0; i < n; i++) {
		items[first + i].key = first + i;
		list_add_tail(&items[first + i].node, head);
	}
}

} // namespace

KTEST(list, add_front_and_back_then_delete_poisons)
{
	LIST_HEAD(head);
	struct item a = {}, b = {}, c = {};

	a.key = 1, b.key = 2, c.key = 3;
	EXPECT_TRUE(list_empty(&head));
	EXPECT_TRUE(list_first_entry_or_null(&head, struct item, node) == nullptr);

	list_add(&b.node, &head);
	EXPECT_TRUE(list_is_singular(&head));
	list_add(&a.node, &head);
	list_add_tail(&c.node, &head);
	static const int abc[] = { 1, 2, 3 };
	EXPECT_TRUE(keys_are(&head, abc, 3));
	EXPECT_FALSE(list_is_singular(&head));
	EXPECT_TRUE(list_is_first(&a.node, &head));
	EXPECT_TRUE(list_is_last(&c.node, &head));
	EXPECT_TRUE(list_last_entry(&head, struct item, node) == &c);
	EXPECT_TRUE(list_first_entry_or_null(&head, struct item, node) == &a);

	list_del(&b.node);
	EXPECT_TRUE(b.node.next == LIST_POISON1);
	EXPECT_TRUE(b.node.prev == LIST_POISON2);
	static const int ac[] = { 1, 3 };
	EXPECT_TRUE(keys_are(&head, ac, 2));

	// Deleted and reinitialised: points at itself, may be deleted again.
	list_del_init(&a.node);
	EXPECT_TRUE(list_empty(&a.node));
	list_del_init(&a.node);
	EXPECT_TRUE(list_is_singular(&head));
	list_del(&c.node);
	EXPECT_TRUE(list_empty(&head));
	EXPECT_TRUE(head.prev == &head);
}

KTEST(list, move_and_replace_keep_the_ring)
{
	LIST_HEAD(head);
	LIST_HEAD(other);
	fill(&head, 0, 4);

	list_move_tail(&items[0].node, &head);
	list_move(&items[3].node, &head);
	static const int moved[] = { 3, 1, 2, 0 };
	EXPECT_TRUE(keys_are(&head, moved, 4));

	list_move(&items[1].node, &other);
	EXPECT_TRUE(list_is_singular(&other));
	static const int rest[] = { 3, 2, 0 };
	EXPECT_TRUE(keys_are(&head, rest, 3));

	struct item r = {};
	r.key = 9;
	list_replace_init(&items[2].node, &r.node);
	static const int replaced[] = { 3, 9, 0 };
	EXPECT_TRUE(keys_are(&head, replaced, 3));
	EXPECT_TRUE(list_empty(&items[2].node));

	// The lone entry replaced: the head now rings through the new one only.
	list_replace(&items[1].node, &items[2].node);
	EXPECT_TRUE(other.next == &items[2].node && other.prev == &items[2].node);
	EXPECT_TRUE(ring_consistent(&other));
}

static const struct {
	const char *name;
	void (*splice)(struct list_head *list, struct list_head *head);
	bool tail;
	bool reinit;
} splice_cases[] = {
	{ "list_splice", [](struct list_head *l, struct list_head *h) { list_splice(l, h); }, false, false },
	{ "list_splice_tail", [](struct list_head *l, struct list_head *h) { list_splice_tail(l, h); }, true, false },
	{ "list_splice_init", list_splice_init, false, true },
	{ "list_splice_tail_init", list_splice_tail_init, true, true },
};

KTEST_TABLE(list, splice_links_the_whole_source, splice_cases, c)
{
	LIST_HEAD(head);
	LIST_HEAD(src);
	fill(&head, 0, 2);
	fill(&src, 2, 3);

	c.splice(&src, &head);
	static const int front[] = { 2, 3, 4, 0, 1 };
	static const int back[] = { 0, 1, 2, 3, 4 };
	EXPECT_TRUE(keys_are(&head, c.tail ? back : front, 5));
	if (c.reinit)
		EXPECT_TRUE(list_empty(&src) && src.prev == &src);

	// An empty source changes nothing (and its stale head is not followed).
	LIST_HEAD(empty);
	c.splice(&empty, &head);
	EXPECT_TRUE(keys_are(&head, c.tail ? back : front, 5));
}

KTEST(list, safe_iteration_survives_deleting_the_current_entry)
{
	LIST_HEAD(head);
	struct item *it, *n;
	struct list_head *pos, *tmp;
	int seen = 0;

	fill(&head, 0, 6);
	list_for_each_entry_safe(it, n, &head, node)
		if (it->key % 2)
			list_del(&it->node);
	static const int even[] = { 0, 2, 4 };
	EXPECT_TRUE(keys_are(&head, even, 3));

	int expect = 4;
	list_for_each_entry_reverse(it, &head, node) {
		EXPECT_EQ(it->key, expect);
		expect -= 2;
	}
	it = &items[0];
	list_for_each_entry_continue(it, &head, node)
		seen += it->key;
	EXPECT_EQ(seen, 6);

	list_for_each_prev_safe(pos, tmp, &head)
		list_del_init(pos);
	EXPECT_TRUE(list_empty(&head));
}

/* Hash lists. */

KTEST(list, hlist_links_and_unlinks_through_pprev)
{
	HLIST_HEAD(h);
	struct item a = {}, b = {}, c = {}, d = {};
	struct item *it;
	struct hlist_node *n;
	int keys[4], count = 0;

	a.key = 1, b.key = 2, c.key = 3, d.key = 4;
	EXPECT_TRUE(hlist_empty(&h));
	hlist_add_head(&c.hnode, &h);
	hlist_add_head(&a.hnode, &h);
	hlist_add_before(&b.hnode, &c.hnode);
	hlist_add_behind(&d.hnode, &c.hnode);
	hlist_for_each_entry(it, &h, hnode)
		keys[count++ & 3] = it->key;
	EXPECT_EQ(count, 4);
	EXPECT_TRUE(keys[0] == 1 && keys[1] == 2 && keys[2] == 3 && keys[3] == 4);
	EXPECT_TRUE(a.hnode.pprev == &h.first);
	EXPECT_TRUE(c.hnode.pprev == &b.hnode.next && d.hnode.pprev == &c.hnode.next);

	hlist_del(&a.hnode);
	EXPECT_TRUE(h.first == &b.hnode && b.hnode.pprev == &h.first);
	EXPECT_TRUE(a.hnode.next == (struct hlist_node *)LIST_POISON1);
	EXPECT_TRUE(a.hnode.pprev == (struct hlist_node **)LIST_POISON2);

	// The last node: nothing behind it to relink.
	hlist_del_init(&d.hnode);
	EXPECT_TRUE(hlist_unhashed(&d.hnode) && d.hnode.next == nullptr);
	EXPECT_TRUE(c.hnode.next == nullptr);

	hlist_for_each_entry_safe(it, n, &h, hnode)
		hlist_del_init(&it->hnode);
	EXPECT_TRUE(hlist_empty(&h));
}

KTEST(list, hlist_del_init_of_an_unhashed_node_does_nothing)
{
	HLIST_HEAD(h);
	struct item a = {}, b = {};

	hlist_add_head(&a.hnode, &h);
	INIT_HLIST_NODE(&b.hnode);
	b.hnode.next = &a.hnode;	// stale: an unhashed node's next is not followed
	hlist_del_init(&b.hnode);
	EXPECT_TRUE(h.first == &a.hnode && a.hnode.pprev == &h.first);
	EXPECT_TRUE(b.hnode.next == &a.hnode);

	hlist_del_init(&a.hnode);
	hlist_del_init(&a.hnode);
	EXPECT_TRUE(hlist_empty(&h));
}

/* RCU forms: a reader standing on a removed node can walk on. */

KTEST(list, rcu_deletion_keeps_the_forward_link)
{
	LIST_HEAD(head);
	struct item a = {}, b = {}, c = {}, r = {};
	struct item *it;
	int sum = 0;

	a.key = 1, b.key = 2, c.key = 4, r.key = 8;
	list_add_rcu(&b.node, &head);
	list_add_rcu(&a.node, &head);
	list_add_tail_rcu(&c.node, &head);
	list_for_each_entry_rcu(it, &head, node)
		sum += it->key;
	EXPECT_EQ(sum, 7);

	list_del_rcu(&b.node);
	EXPECT_TRUE(b.node.next == &c.node && b.node.prev == LIST_POISON2);
	list_replace_rcu(&c.node, &r.node);
	EXPECT_TRUE(c.node.next == &head && c.node.prev == LIST_POISON2);
	static const int ar[] = { 1, 8 };
	EXPECT_TRUE(keys_are(&head, ar, 2));

	HLIST_HEAD(h);
	hlist_add_head_rcu(&b.hnode, &h);
	hlist_add_head_rcu(&a.hnode, &h);
	sum = 0;
	hlist_for_each_entry_rcu(it, &h, hnode)
		sum += it->key;
	EXPECT_EQ(sum, 3);
	EXPECT_TRUE(b.hnode.pprev == &a.hnode.next);
	hlist_del_rcu(&a.hnode);
	EXPECT_TRUE(a.hnode.next == &b.hnode);
	EXPECT_TRUE(a.hnode.pprev == (struct hlist_node **)LIST_POISON2);
	EXPECT_TRUE(h.first == &b.hnode && b.hnode.pprev == &h.first);
	hlist_del_init_rcu(&b.hnode);
	EXPECT_TRUE(hlist_unhashed(&b.hnode) && hlist_empty(&h));
	hlist_del_init_rcu(&b.hnode);
	EXPECT_TRUE(hlist_unhashed(&b.hnode));
}

/* The lock-less stack. */

KTEST(list, llist_push_reports_empty_and_pops_newest_first)
{
	LLIST_HEAD(head);
	struct item a = {}, b = {}, c = {}, d = {};
	struct item *it, *n;

	a.key = 1, b.key = 2, c.key = 3, d.key = 4;
	EXPECT_TRUE(llist_del_first(&head) == nullptr);
	EXPECT_TRUE(llist_empty(&head));

	EXPECT_TRUE(llist_add(&a.lnode, &head));
	EXPECT_FALSE(llist_add(&b.lnode, &head));
	// A pre-linked chain c -> d goes on in one step, c first.
	c.lnode.next = &d.lnode;
	EXPECT_FALSE(llist_add_batch(&c.lnode, &d.lnode, &head));
	EXPECT_TRUE(d.lnode.next == &b.lnode);

	EXPECT_TRUE(llist_del_first(&head) == &c.lnode);
	struct llist_node *all = llist_del_all(&head);
	EXPECT_TRUE(llist_empty(&head));
	EXPECT_TRUE(llist_del_all(&head) == nullptr);
	int order[3], count = 0;
	llist_for_each_entry(it, all, lnode)
		order[count++ % 3] = it->key;
	EXPECT_EQ(count, 3);
	EXPECT_TRUE(order[0] == 4 && order[1] == 2 && order[2] == 1);

	// Reversed: push order; the safe walk may reuse each node as it goes.
	count = 0;
	llist_for_each_entry_safe(it, n, llist_reverse_order(all), lnode) {
		order[count++ % 3] = it->key;
		EXPECT_TRUE(llist_add(&it->lnode, &head) == (count == 1));
	}
	EXPECT_EQ(count, 3);
	EXPECT_TRUE(order[0] == 1 && order[1] == 2 && order[2] == 4);
	EXPECT_TRUE(llist_reverse_order(nullptr) == nullptr);

	// An empty chain visits nothing.
	struct llist_node *none = llist_del_all(&head);
	none = llist_del_all(&head);
	count = 0;
	llist_for_each_entry(it, none, lnode)
		count++;
	EXPECT_EQ(count, 0);
}

/* Priority lists. */

namespace {

bool plist_prios_are(struct plist_head *head, struct plist_node *const *want, int n)
{
	struct plist_node *pos;
	int i = 0;

	plist_for_each(pos, head)
		if (i >= n || pos != want[i++])
			return false;
	return i == n && ring_consistent(&head->node_list);
}

/* The representatives, walked from the first node round prio_list. */
bool representatives_are(struct plist_head *head, struct plist_node *const *want, int n)
{
	struct plist_node *first = plist_first(head), *pos = first;
	int i = 0;

	do {
		if (i >= n || pos != want[i++])
			return false;
		pos = list_entry(pos->prio_list.next, struct plist_node, prio_list);
	} while (pos != first);
	return i == n;
}

struct prio_node {
	struct plist_node *node;
	int prio;
};

/* Initialises each node with its priority and adds them in this order. */
template <size_t N>
void plist_add_in_order(struct plist_head *head, const prio_node (&nodes)[N])
{
	for (const prio_node &p : nodes) {
		plist_node_init(p.node, p.prio);
		plist_add(p.node, head);
	}
}

} // namespace

KTEST(list, plist_orders_by_priority_then_insertion)
{
	PLIST_HEAD(head);
	struct plist_node f5, f3, s5, s3;

	plist_add_in_order(&head, { { &f5, 5 }, { &f3, 3 }, { &s5, 5 }, { &s3, 3 } });

	struct plist_node *const order[] = { &f3, &s3, &f5, &s5 };
	EXPECT_TRUE(plist_prios_are(&head, order, 4));
	struct plist_node *const reps[] = { &f3, &f5 };
	EXPECT_TRUE(representatives_are(&head, reps, 2));
	EXPECT_TRUE(list_empty(&s3.prio_list) && list_empty(&s5.prio_list));
	EXPECT_TRUE(plist_first(&head) == &f3 && plist_last(&head) == &s5);

	// The second 3 represents its priority once the first is gone.
	plist_del(&f3, &head);
	EXPECT_TRUE(plist_node_empty(&f3) && list_empty(&f3.prio_list));
	struct plist_node *const promoted[] = { &s3, &f5 };
	EXPECT_TRUE(representatives_are(&head, promoted, 2));

	// The last of its priority leaves prio_list with it; a lower one goes first.
	plist_del(&s3, &head);
	struct plist_node *const only5[] = { &f5 };
	EXPECT_TRUE(representatives_are(&head, only5, 1));
	struct plist_node low;
	plist_node_init(&low, -7);
	plist_add(&low, &head);
	struct plist_node *const low_first[] = { &low, &f5, &s5 };
	EXPECT_TRUE(plist_prios_are(&head, low_first, 3));
	struct plist_node *const low_reps[] = { &low, &f5 };
	EXPECT_TRUE(representatives_are(&head, low_reps, 2));
}

KTEST(list, plist_requeue_rotates_among_equals_only)
{
	PLIST_HEAD(head);
	struct plist_node a, b, c, d;

	plist_add_in_order(&head, { { &a, 1 }, { &b, 2 }, { &c, 2 }, { &d, 3 } });

	// Lone priorities: nothing moves.
	plist_requeue(&a, &head);
	plist_requeue(&d, &head);
	struct plist_node *const same[] = { &a, &b, &c, &d };
	EXPECT_TRUE(plist_prios_are(&head, same, 4));

	plist_requeue(&b, &head);
	struct plist_node *const rotated[] = { &a, &c, &b, &d };
	EXPECT_TRUE(plist_prios_are(&head, rotated, 4));
	struct plist_node *const reps[] = { &a, &c, &d };
	EXPECT_TRUE(representatives_are(&head, reps, 3));
	EXPECT_TRUE(list_empty(&b.prio_list));
}

/* A node still on a list is refused with a warning, leaving both lists whole. */
KTEST(list, plist_add_of_a_linked_node_warns_and_changes_nothing)
{
	unsigned long saved_taint = tainted_mask;
	PLIST_HEAD(head);
	PLIST_HEAD(other);
	struct plist_node a, b;

	plist_add_in_order(&head, { { &a, 1 }, { &b, 2 } });

	ktest_capture_start();
	plist_add(&a, &other);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: CPU: "), 2);
	EXPECT_TRUE(plist_head_empty(&other));
	struct plist_node *const order[] = { &a, &b };
	EXPECT_TRUE(plist_prios_are(&head, order, 2));
	EXPECT_TRUE(representatives_are(&head, order, 2));
	tainted_mask = saved_taint;
}

/* The sort. */

namespace {

struct sort_log {
	int calls;
	int self_calls;		// cmp(x, x)
	int misordered_calls;	// a later in the input than b
};

int cmp_keys(void *priv, const struct list_head *a, const struct list_head *b)
{
	struct sort_log *log = static_cast<struct sort_log *>(priv);
	const struct item *x = list_entry(a, const struct item, node);
	const struct item *y = list_entry(b, const struct item, node);

	log->calls++;
	if (a == b)
		log->self_calls++;
	else if (x->idx > y->idx)
		log->misordered_calls++;
	return x->key > y->key ? 1 : x->key < y->key ? -1 : 0;
}

/* Fills the list with keys from make(i), remembering each input position. */
void fill_keys(struct list_head *head, int n, int (*make)(int i))
{
	INIT_LIST_HEAD(head);
	for (int i = 0; i < n; i++) {
		items[i].key = make(i);
		items[i].idx = i;
		list_add_tail(&items[i].node, head);
	}
}

/* Ascending by key, equal keys in input order, every node once, a sound ring. */
bool sorted_stably(struct list_head *head, int n)
{
	const struct item *prev = nullptr;
	struct item *it;
	int count = 0;

	list_for_each_entry(it, head, node) {
		if (prev && (prev->key > it->key || (prev->key == it->key && prev->idx > it->idx)))
			return false;
		prev = it;
		count++;
	}
	return count == n && ring_consistent(head);
}

u32 lcg_state;

int random_key(int i)
{
	lcg_state = lcg_state * 1664525u + 1013904223u;
	return static_cast<int>((lcg_state >> 16) % 64);	// many duplicates
}

} // namespace

KTEST(list, sort_keeps_equal_elements_in_input_order)
{
	LIST_HEAD(head);
	struct sort_log log = {};

	fill_keys(&head, 2, [](int) { return 7; });
	list_sort(&log, &head, cmp_keys);
	EXPECT_TRUE(list_first_entry(&head, struct item, node) == &items[0]);
	EXPECT_TRUE(sorted_stably(&head, 2));
	EXPECT_EQ(log.calls, 1);

	// Zero and one element: untouched, cmp never called.
	log = {};
	fill_keys(&head, 1, [](int) { return 0; });
	list_sort(&log, &head, cmp_keys);
	EXPECT_TRUE(head.next == &items[0].node && head.prev == &items[0].node);
	INIT_LIST_HEAD(&head);
	list_sort(&log, &head, cmp_keys);
	EXPECT_TRUE(list_empty(&head) && head.prev == &head);
	EXPECT_EQ(log.calls, 0);
}

static const struct { int n; u32 seed; } random_sort_cases[] = {
	{ 3, 1 }, { 17, 2 }, { 255, 3 }, { 256, 4 }, { 1000, 5 }, { 1999, 6 },
};

KTEST_TABLE(list, sort_orders_random_input_stably, random_sort_cases, c)
{
	LIST_HEAD(head);
	struct sort_log log = {};

	lcg_state = c.seed;
	fill_keys(&head, c.n, random_key);
	list_sort(&log, &head, cmp_keys);
	EXPECT_TRUE(sorted_stably(&head, c.n));
	// Stability rests on cmp always getting the earlier element as a.
	EXPECT_EQ(log.misordered_calls, 0);

	// Descending input: every merge takes from b.
	fill_keys(&head, c.n, [](int i) { return -i; });
	list_sort(&log, &head, cmp_keys);
	EXPECT_TRUE(sorted_stably(&head, c.n));
	EXPECT_EQ(log.misordered_calls, 0);
}

/*
 * On sorted input the final merge links the tail of the newer sublist
 * without comparing, calling cmp(x, x) once per 256 elements of it:
 * 488 of 1000 and 976 of 2000 elements.
 */
static const struct { int n; int self_calls; } sorted_tail_cases[] = {
	{ 1000, 1 }, { 2000, 3 },
};

KTEST_TABLE(list, sort_of_sorted_input_yields_in_the_tail, sorted_tail_cases, c)
{
	LIST_HEAD(head);
	struct sort_log log = {};

	fill_keys(&head, c.n, [](int i) { return i; });
	list_sort(&log, &head, cmp_keys);
	EXPECT_EQ(log.self_calls, c.self_calls);
	EXPECT_TRUE(sorted_stably(&head, c.n));
}
