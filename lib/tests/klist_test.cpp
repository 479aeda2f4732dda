/*
 * klist: iteration in both directions over live nodes; a node deleted
 * while another CPU's iterator stands on it stays listed until that
 * iterator moves on, which releases it; klist_remove waits for exactly
 * that; deleting twice only warns.
 */
#include <tovek/atomic.h>
#include <tovek/klist.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ktest_cpus.h>
#include <tovek/ktest_wait.h>
#include <tovek/string.h>

namespace {

struct item {
	struct klist_node node;
	int id;
};

/* Static: a thread that timed out may still use them. */
struct klist list;
struct item items[6];
atomic_t gets, puts;
struct klist_node *last_put;

void count_get(struct klist_node *)
{
	atomic_inc(&gets);
}

void count_put(struct klist_node *n)
{
	WRITE_ONCE(last_put, n);
	atomic_inc(&puts);
}

int id_of(struct klist_node *n)
{
	return n ? container_of(n, struct item, node)->id : -1;
}

/* A list of nr items, ids 0 to nr - 1, in order. */
void setup(int nr)
{
	klist_init(&list, count_get, count_put);
	memset(items, 0, sizeof(items));
	atomic_set(&gets, 0);
	atomic_set(&puts, 0);
	last_put = nullptr;
	for (int i = 0; i < nr; i++) {
		items[i].id = i;
		klist_add_tail(&items[i].node, &list);
	}
}

/* Whether the node is marked dead. */
bool dead(const struct klist_node *n)
{
	return reinterpret_cast<unsigned long>(READ_ONCE(n->n_klist)) & 1;
}

/* Whether the node is still linked on the list (live or dead). */
bool linked(struct klist_node *n) __no_lock_check("the test peeks at the links under the lock it takes")
{
	spin_guard g(&list.k_lock);
	for (struct list_head *p = list.k_list.next; p != &list.k_list; p = p->next)
		if (p == &n->n_node)
			return true;
	return false;
}

} // namespace

KTEST(klist, iterates_live_nodes_both_ways)
{
	setup(0);
	for (int i = 0; i < 6; i++)
		items[i].id = i;
	// Built as 0 1 2 3 4 5 from several ends.
	klist_add_tail(&items[1].node, &list);
	klist_add_tail(&items[4].node, &list);
	klist_add_head(&items[0].node, &list);
	klist_add_behind(&items[2].node, &items[1].node);
	klist_add_before(&items[3].node, &items[4].node);
	klist_add_behind(&items[5].node, &items[4].node);
	EXPECT_EQ(atomic_read(&gets), 6);

	struct klist_iter it;
	int n = 0;
	klist_iter_init(&list, &it);
	for (struct klist_node *k; (k = klist_next(&it)); n++)
		EXPECT_EQ(id_of(k), n);
	klist_iter_exit(&it);
	EXPECT_EQ(n, 6);

	klist_iter_init(&list, &it);
	for (struct klist_node *k; (k = klist_prev(&it)); n--)
		EXPECT_EQ(id_of(k), n - 1);
	klist_iter_exit(&it);
	EXPECT_EQ(n, 0);

	// Starting at a node goes on after it.
	klist_iter_init_node(&list, &it, &items[3].node);
	EXPECT_EQ(id_of(klist_next(&it)), 4);
	klist_iter_exit(&it);
	EXPECT_EQ(atomic_read(&puts), 0);
}

namespace {

/* The stages of the two-CPU cases. */
atomic_t stage;
struct klist_node *seen_next;
bool removed;

/* Stands on node 1, waits for stage 2, then moves on. */
void iterate_across_delete(void *)
{
	struct klist_iter it;
	klist_iter_init(&list, &it);
	klist_next(&it);
	if (id_of(klist_next(&it)) != 1) {
		klist_iter_exit(&it);
		atomic_set(&stage, -1);
		return;
	}
	atomic_set(&stage, 1);
	ktest_wait_until([] { return atomic_read(&stage) == 2; }, 5000);
	WRITE_ONCE(seen_next, klist_next(&it));
	klist_iter_exit(&it);
	atomic_set(&stage, 3);
}

void remove_node_1(void *)
{
	klist_remove(&items[1].node);
	WRITE_ONCE(removed, true);
}

} // namespace

KTEST(klist, node_deleted_under_another_cpus_iterator_stays_until_it_moves)
{
	static struct ktest_cpu_thread th;
	unsigned int cpus[2];
	if (!ktest_online_cpus(t, 2, cpus))
		return;
	setup(3);
	atomic_set(&stage, 0);
	seen_next = nullptr;

	ASSERT_EQ(ktest_cpu_thread_start(&th, cpus[1], iterate_across_delete, nullptr), 0);
	EXPECT_TRUE(ktest_wait_until([] { return atomic_read(&stage) != 0; }, 2000));
	ASSERT_EQ(atomic_read(&stage), 1);

	klist_del(&items[1].node);
	EXPECT_TRUE(linked(&items[1].node));
	EXPECT_EQ(klist_node_attached(&items[1].node), 1);
	EXPECT_EQ(atomic_read(&puts), 0);

	atomic_set(&stage, 2);
	EXPECT_TRUE(ktest_cpu_thread_wait(&th, 2000));
	EXPECT_EQ(atomic_read(&stage), 3);
	EXPECT_EQ(id_of(READ_ONCE(seen_next)), 2);
	EXPECT_FALSE(linked(&items[1].node));
	EXPECT_EQ(klist_node_attached(&items[1].node), 0);
	EXPECT_EQ(atomic_read(&puts), 1);
	EXPECT_TRUE(READ_ONCE(last_put) == &items[1].node);
}

KTEST(klist, remove_sleeps_until_the_iterator_leaves)
{
	static struct ktest_cpu_thread iterator, remover;
	unsigned int cpus[3];
	if (!ktest_online_cpus(t, 3, cpus))
		return;
	setup(3);
	atomic_set(&stage, 0);
	removed = false;

	ASSERT_EQ(ktest_cpu_thread_start(&iterator, cpus[1], iterate_across_delete, nullptr), 0);
	EXPECT_TRUE(ktest_wait_until([] { return atomic_read(&stage) != 0; }, 2000));
	ASSERT_EQ(atomic_read(&stage), 1);

	ASSERT_EQ(ktest_cpu_thread_start(&remover, cpus[2], remove_node_1, nullptr), 0);
	// Deleted, but still held: remove must wait.
	EXPECT_TRUE(ktest_wait_until([] { return dead(&items[1].node); }, 2000));
	EXPECT_FALSE(ktest_wait_until([] { return READ_ONCE(removed); }, 100));
	EXPECT_EQ(atomic_read(&puts), 0);

	atomic_set(&stage, 2);
	EXPECT_TRUE(ktest_cpu_thread_wait(&iterator, 2000));
	EXPECT_TRUE(ktest_cpu_thread_wait(&remover, 2000));
	EXPECT_TRUE(READ_ONCE(removed));
	EXPECT_EQ(atomic_read(&puts), 1);
	EXPECT_EQ(klist_node_attached(&items[1].node), 0);
}

KTEST(klist, remove_of_an_unheld_node_returns_at_once)
{
	static struct ktest_cpu_thread remover;
	unsigned int cpus[2];
	if (!ktest_online_cpus(t, 2, cpus))
		return;
	setup(3);
	removed = false;

	ASSERT_EQ(ktest_cpu_thread_start(&remover, cpus[1], remove_node_1, nullptr), 0);
	EXPECT_TRUE(ktest_cpu_thread_wait(&remover, 2000));
	EXPECT_TRUE(READ_ONCE(removed));
	EXPECT_EQ(atomic_read(&puts), 1);
	EXPECT_FALSE(linked(&items[1].node));

	struct klist_iter it;
	klist_iter_init(&list, &it);
	EXPECT_EQ(id_of(klist_next(&it)), 0);
	EXPECT_EQ(id_of(klist_next(&it)), 2);
	klist_iter_exit(&it);
}

/* A second delete warns and takes no reference: neither the list's, gone, nor an iterator's. */
static const struct {
	const char *what;
	bool held;
} second_delete_cases[] = {
	{ "after the release", false },
	{ "while an iterator holds the node", true },
};

KTEST_TABLE(klist, second_delete_warns_and_changes_nothing, second_delete_cases, c)
{
	setup(3);
	struct klist_iter it;
	klist_iter_init_node(&list, &it, c.held ? &items[1].node : nullptr);

	klist_del(&items[1].node);
	EXPECT_EQ(atomic_read(&puts), c.held ? 0 : 1);
	ktest_capture_start();
	klist_del(&items[1].node);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING"), 1);
	EXPECT_EQ(klist_node_attached(&items[1].node), c.held ? 1 : 0);
	EXPECT_EQ(atomic_read(&puts), c.held ? 0 : 1);

	EXPECT_EQ(id_of(klist_next(&it)), c.held ? 2 : 0);
	klist_iter_exit(&it);
	EXPECT_EQ(atomic_read(&puts), 1);
	EXPECT_EQ(klist_node_attached(&items[1].node), 0);
}

KTEST(klist, iterator_at_a_released_node_starts_at_the_head)
{
	setup(3);
	klist_del(&items[2].node);
	struct klist_iter it;
	klist_iter_init_node(&list, &it, &items[2].node);
	EXPECT_TRUE(it.i_cur == nullptr);
	EXPECT_EQ(id_of(klist_next(&it)), 0);
	klist_iter_exit(&it);
}
