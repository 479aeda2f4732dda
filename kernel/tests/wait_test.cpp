/*
 * Wait queues: the order entries are queued in, how many exclusive
 * waiters a wake-up takes, and wake-ups of queues longer than a batch.
 */
#include <tovek/ktest.h>
#include <tovek/slab.h>
#include <tovek/wait.h>

namespace {

struct counted_entry {
	struct wait_queue_entry wq;
	int id;
	int calls;
	int answer;  // what the callback returns
};

int order[8];
int order_len;

int note_wake(struct wait_queue_entry *wq_entry, unsigned int, int, void *)
{
	auto *e = container_of(wq_entry, struct counted_entry, wq);
	e->calls++;
	if (order_len < 8)
		order[order_len++] = e->id;
	return e->answer;
}

void init_entry(struct counted_entry *e, int id, int answer = 1)
{
	init_waitqueue_func_entry(&e->wq, note_wake);
	e->id = id;
	e->calls = 0;
	e->answer = answer;
}

} // namespace

KTEST(wait, queue_order_and_exclusive_budget)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	struct counted_entry e[5];
	for (int i = 0; i < 5; i++)
		init_entry(&e[i], i);
	add_wait_queue_exclusive(&q, &e[0].wq);
	add_wait_queue(&q, &e[1].wq);
	add_wait_queue(&q, &e[2].wq);
	add_wait_queue_priority(&q, &e[3].wq);
	add_wait_queue_exclusive(&q, &e[4].wq);

	/* Priority first, non-exclusive last-added first, exclusive in order at the tail. */
	order_len = 0;
	EXPECT_EQ(__wake_up_qv(&q, TSTATE_NORMAL, 2, nullptr), 2);
	ASSERT_EQ(order_len, 4);
	const int want[] = { 3, 2, 1, 0 };
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(order[i], want[i]);
	EXPECT_EQ(e[4].calls, 0);  // the budget ran out on the priority entry and e[0]

	/* A waiter that is not woken costs nothing; a negative answer ends the walk. */
	e[3].answer = 0;
	e[2].answer = -1;
	order_len = 0;
	EXPECT_EQ(__wake_up_qv(&q, TSTATE_NORMAL, 1, nullptr), 0);
	EXPECT_EQ(order_len, 2);

	for (auto &x : e)
		remove_wait_queue(&q, &x.wq);
	EXPECT_FALSE(waitqueue_active(&q));
}

/* A queue longer than one batch is woken in full, the lock dropped between batches. */
KTEST(wait, long_queue_woken_in_batches)
{
	constexpr int n = 3 * WAITQUEUE_WALK_BREAK_CNT + 7;
	DECLARE_WAIT_QUEUE_HEAD(q);
	auto *e = static_cast<struct counted_entry *>(kcalloc(n, sizeof(struct counted_entry), GFP_KERNEL));
	ASSERT_TRUE(e != nullptr);
	for (int i = 0; i < n; i++) {
		init_entry(&e[i], i);
		add_wait_queue_exclusive(&q, &e[i].wq);
	}
	EXPECT_EQ(__wake_up_qv(&q, TSTATE_NORMAL, 0, nullptr), n);  // no budget: every waiter
	int missed = 0;
	for (int i = 0; i < n; i++)
		missed += e[i].calls != 1;
	EXPECT_EQ(missed, 0);
	/* The budget holds across batches too. */
	EXPECT_EQ(__wake_up_qv(&q, TSTATE_NORMAL, WAITQUEUE_WALK_BREAK_CNT + 10, nullptr), WAITQUEUE_WALK_BREAK_CNT + 10);
	EXPECT_EQ(e[WAITQUEUE_WALK_BREAK_CNT + 10].calls, 1);
	/* No bookmark is left behind in the list. */
	int queued = 0;
	struct wait_queue_entry *w;
	list_for_each_entry(w, &q.head, entry)
		queued++;
	EXPECT_EQ(queued, n);
	for (int i = 0; i < n; i++)
		remove_wait_queue(&q, &e[i].wq);
	kfree(e);
}

KTEST(wait, prepare_and_finish_leave_the_task_running)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	struct wait_queue_entry w;
	init_wait_entry(&w, 0);
	EXPECT_TRUE(prepare_to_wait_exclusive_return(&q, &w, TSTATE_UNINTERRUPTIBLE));
	EXPECT_EQ(current->__state, TSTATE_UNINTERRUPTIBLE);
	EXPECT_TRUE(waitqueue_active(&q));
	/* A waker that finds the waiter before it slept sets it running and takes the entry off. */
	EXPECT_EQ(__wake_up_qv(&q, TSTATE_NORMAL, 1, nullptr), 1);
	EXPECT_EQ(current->__state, TSTATE_RUNNING);
	EXPECT_TRUE(list_empty(&w.entry));
	finish_wait(&q, &w);
	EXPECT_EQ(current->__state, TSTATE_RUNNING);
	EXPECT_FALSE(waitqueue_active(&q));
	EXPECT_TRUE(list_empty(&w.entry));
}

/* A bookmarked walk calls one batch, parks the bookmark before the next entry, and resumes there. */
KTEST(wait, bookmark_walk_stops_and_resumes)
{
	constexpr int n = 200;
	DECLARE_WAIT_QUEUE_HEAD(q);
	auto *e = static_cast<struct counted_entry *>(kcalloc(n, sizeof(struct counted_entry), GFP_KERNEL));
	ASSERT_TRUE(e != nullptr);
	for (int i = 0; i < n; i++) {
		init_entry(&e[i], i, 0);  // never "woken": the budget never ends a walk
		add_wait_queue_exclusive(&q, &e[i].wq);
	}
	struct wait_queue_entry bookmark;
	init_waitqueue_func_entry(&bookmark, nullptr);

	int start = 0, passes = 0;
	unsigned long flags;
	do {
		spin_lock_irqsave(&q.lock, flags);
		__wake_up_locked_key_bookmark(&q, TSTATE_NORMAL, nullptr, &bookmark);
		spin_unlock_irqrestore(&q.lock, flags);
		int batch_end = start + WAITQUEUE_WALK_BREAK_CNT + 1;
		if (batch_end > n)
			batch_end = n;
		/* Exactly the entries of this batch have been called once. */
		int wrong = 0;
		for (int i = 0; i < n; i++)
			wrong += e[i].calls != (i < batch_end ? 1 : 0);
		EXPECT_EQ(wrong, 0);
		if (batch_end < n) {
			EXPECT_EQ(bookmark.flags, WQ_ENTRY_BOOKMARK);
			EXPECT_TRUE(list_next_entry(&bookmark, entry) == &e[batch_end].wq);
		}
		start = batch_end;
		passes++;
	} while ((bookmark.flags & WQ_ENTRY_BOOKMARK) && passes < 10);
	EXPECT_EQ(passes, 4);  // 65 + 65 + 65 + 5
	EXPECT_EQ(bookmark.flags, 0u);

	/* Another waker's bookmark in the list is passed over and not counted. */
	struct wait_queue_entry foreign;
	init_waitqueue_func_entry(&foreign, nullptr);
	foreign.flags = WQ_ENTRY_BOOKMARK;
	list_add(&foreign.entry, &q.head);
	spin_lock_irqsave(&q.lock, flags);
	__wake_up_locked_key_bookmark(&q, TSTATE_NORMAL, nullptr, &bookmark);
	spin_unlock_irqrestore(&q.lock, flags);
	EXPECT_EQ(e[WAITQUEUE_WALK_BREAK_CNT].calls, 2);
	EXPECT_EQ(e[WAITQUEUE_WALK_BREAK_CNT + 1].calls, 1);
	list_del(&foreign.entry);
	list_del(&bookmark.entry);

	for (int i = 0; i < n; i++)
		remove_wait_queue(&q, &e[i].wq);
	kfree(e);
}
