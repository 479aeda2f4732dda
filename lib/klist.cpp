/*
 * klist: reference-counted list nodes that iterators may stand on while
 * their callers sleep. The list holds one reference on a node from its
 * insertion to its deletion, each iterator one on its current node; the
 * node is unlinked when the count reaches 0, by then marked dead.
 */
#include <tovek/klist.h>
#include <tovek/bug.h>
#include <tovek/sched.h>
#include <tovek/sched/task.h>

namespace {

constexpr unsigned long KNODE_DEAD = 1UL;

/* A thread in klist_remove, on its own stack, waiting for its node's release. */
struct klist_waiter {
	struct list_head list;
	struct klist_node *node;
	struct task_struct *process;
	int woken;
};

DEFINE_SPINLOCK(klist_remove_lock);
struct list_head klist_remove_waiters __guarded_by(klist_remove_lock) = LIST_HEAD_INIT(klist_remove_waiters);

unsigned long knode_word(const struct klist_node *n)
{
	return reinterpret_cast<unsigned long>(READ_ONCE(n->n_klist));
}

struct klist *knode_klist(const struct klist_node *n)
{
	return reinterpret_cast<struct klist *>(knode_word(n) & ~KNODE_DEAD);
}

bool knode_dead(const struct klist_node *n)
{
	return knode_word(n) & KNODE_DEAD;
}

struct klist_node *to_klist_node(struct list_head *n)
{
	return container_of(n, struct klist_node, n_node);
}

/* A node joining k: one reference, the list's. */
void add_node_prepare(struct klist *k, struct klist_node *n)
{
	// A dead node is still linked where an iterator holds it.
	WARN_ON(knode_dead(n));
	INIT_LIST_HEAD(&n->n_node);
	kref_init(&n->n_ref);
	WRITE_ONCE(n->n_klist, static_cast<void *>(k));
	if (k->get)
		k->get(n);
}

/* The last reference is gone: unlink the node and wake whoever waits for it. */
void klist_release(struct klist *k, struct klist_node *n) __must_hold(k->k_lock)
{
	struct klist_waiter *waiter, *tmp;

	WARN_ON(!knode_dead(n));
	list_del(&n->n_node);
	{
		spin_guard g(&klist_remove_lock);
		list_for_each_entry_safe(waiter, tmp, &klist_remove_waiters, list) {
			if (waiter->node != n)
				continue;
			list_del(&waiter->list);
			// Once woken is seen the waiter may return and its task
			// exit: take what the wake-up needs before that.
			struct task_struct *p = get_task_struct(waiter->process);
			WRITE_ONCE(waiter->woken, 1);
			smp_mb();
			wake_up_process(p);
			put_task_struct(p);
		}
	}
	WRITE_ONCE(n->n_klist, nullptr);
}

/* Drops one reference; true when that released the node. */
bool klist_dec_and_del(struct klist *k, struct klist_node *n) __must_hold(k->k_lock)
{
	if (!refcount_dec_and_test(&n->n_ref.refcount))
		return false;
	klist_release(k, n);
	return true;
}

/* Drops an iterator's reference on its node. */
void klist_put(struct klist_node *n)
{
	struct klist *k = knode_klist(n);
	bool released;

	{
		spin_guard g(&k->k_lock);
		released = klist_dec_and_del(k, n);
	}
	if (released && k->put)
		k->put(n);
}

enum class del_result { done, already_dead, released_before };

/*
 * Marks the node dead and drops the list's reference. A node deleted
 * before has no list reference left to drop: taking another would steal
 * an iterator's, so a second delete only warns.
 */
del_result klist_kill(struct klist_node *n)
{
	struct klist *k = knode_klist(n);
	bool released;

	if (WARN_ON(!k))
		return del_result::released_before;
	{
		spin_guard g(&k->k_lock);
		// Released (owner cleared) or marked by another delete meanwhile.
		if (WARN_ON(!knode_word(n)))
			return del_result::released_before;
		if (WARN_ON(knode_dead(n)))
			return del_result::already_dead;
		WRITE_ONCE(n->n_klist, reinterpret_cast<void *>(knode_word(n) | KNODE_DEAD));
		released = klist_dec_and_del(k, n);
	}
	if (released && k->put)
		k->put(n);
	return del_result::done;
}

} // namespace

extern "C" {

void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *))
	__no_lock_check("the list is not yet visible to other CPUs")
{
	INIT_LIST_HEAD(&k->k_list);
	spin_lock_init(&k->k_lock);
	k->get = get;
	k->put = put;
}

void klist_add_head(struct klist_node *n, struct klist *k)
{
	add_node_prepare(k, n);
	spin_guard g(&k->k_lock);
	list_add(&n->n_node, &k->k_list);
}

void klist_add_tail(struct klist_node *n, struct klist *k)
{
	add_node_prepare(k, n);
	spin_guard g(&k->k_lock);
	list_add_tail(&n->n_node, &k->k_list);
}

void klist_add_behind(struct klist_node *n, struct klist_node *pos)
{
	struct klist *k = knode_klist(pos);

	add_node_prepare(k, n);
	spin_guard g(&k->k_lock);
	list_add(&n->n_node, &pos->n_node);
}

void klist_add_before(struct klist_node *n, struct klist_node *pos)
{
	struct klist *k = knode_klist(pos);

	add_node_prepare(k, n);
	spin_guard g(&k->k_lock);
	list_add_tail(&n->n_node, &pos->n_node);
}

void klist_del(struct klist_node *n)
{
	(void)klist_kill(n);
}

void klist_remove(struct klist_node *n)
{
	struct klist_waiter waiter;

	waiter.node = n;
	waiter.process = current;
	waiter.woken = 0;
	{
		spin_guard g(&klist_remove_lock);
		list_add(&waiter.list, &klist_remove_waiters);
	}

	if (klist_kill(n) == del_result::released_before) {
		// No release is coming for a node that is gone already.
		spin_guard g(&klist_remove_lock);
		if (!READ_ONCE(waiter.woken))
			list_del(&waiter.list);
		return;
	}

	for (;;) {
		set_current_state(TSTATE_UNINTERRUPTIBLE);
		if (READ_ONCE(waiter.woken))
			break;
		schedule();
	}
	__set_current_state(TSTATE_RUNNING);
}

int klist_node_attached(struct klist_node *n)
{
	// A snapshot: the node may be released right after.
	return knode_word(n) != 0;
}

void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n)
{
	i->i_klist = k;
	i->i_cur = nullptr;
	if (n && refcount_inc_not_zero(&n->n_ref.refcount))
		i->i_cur = n;
}

void klist_iter_init(struct klist *k, struct klist_iter *i)
{
	klist_iter_init_node(k, i, nullptr);
}

void klist_iter_exit(struct klist_iter *i)
{
	if (i->i_cur) {
		klist_put(i->i_cur);
		i->i_cur = nullptr;
	}
}

} // extern "C"

/*
 * One step of an iterator: leaves the current node (which that may
 * release) and stands on the first live node the other way, where step
 * gives a link's neighbour in the walking direction.
 */
static struct klist_node *klist_step(struct klist_iter *i, struct list_head *(*step)(struct list_head *))
{
	struct klist *k = i->i_klist;
	struct klist_node *last = i->i_cur;
	struct klist_node *next;
	bool released = false;
	unsigned long flags;

	spin_lock_irqsave(&k->k_lock, flags);
	if (last) {
		// The neighbour first: the release unlinks the node.
		next = to_klist_node(step(&last->n_node));
		released = klist_dec_and_del(k, last);
	} else {
		next = to_klist_node(step(&k->k_list));
	}

	i->i_cur = nullptr;
	while (next != to_klist_node(&k->k_list)) {
		if (likely(!knode_dead(next))) {
			kref_get(&next->n_ref);
			i->i_cur = next;
			break;
		}
		next = to_klist_node(step(&next->n_node));
	}
	spin_unlock_irqrestore(&k->k_lock, flags);

	if (released && k->put)
		k->put(last);
	return i->i_cur;
}

static struct list_head *forward(struct list_head *l)
{
	return l->next;
}

static struct list_head *backward(struct list_head *l)
{
	return l->prev;
}

extern "C" {

struct klist_node *klist_next(struct klist_iter *i)
{
	return klist_step(i, forward);
}

struct klist_node *klist_prev(struct klist_iter *i)
{
	return klist_step(i, backward);
}

} // extern "C"
