/*
 * Wake queues. The node is claimed with one compare-and-swap, so two
 * wakers racing for one task queue it once; the queue that won wakes it
 * after clearing the node, and a waker that lost may rely on that.
 * A queued task is referenced, so it cannot be freed before the wake-up
 * even if it ends meanwhile.
 */
#include <tovek/atomic.h>
#include <tovek/compiler.h>
#include <tovek/sched.h>
#include <tovek/sched/task.h>
#include <tovek/sched/wake_q.h>

static bool wake_q_claim(struct wake_q_head *head, struct task_struct *task)
{
	struct wake_q_node *node = &task->wake_q;

	// Full ordering: whatever the waker changed before is seen by the
	// task once it runs, even when another queue wakes it.
	smp_mb();
	if (cmpxchg_relaxed(&node->next, static_cast<struct wake_q_node *>(nullptr), WAKE_Q_TAIL))
		return false;
	*head->lastp = node;
	head->lastp = &node->next;
	return true;
}

extern "C" {

void wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
	if (wake_q_claim(head, task))
		get_task_struct(task);
}

void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task)
{
	// The caller's reference becomes the queue's, or goes when another queue has the task.
	if (!wake_q_claim(head, task))
		put_task_struct(task);
}

void wake_up_q(struct wake_q_head *head)
{
	struct wake_q_node *node = head->first;

	while (node != WAKE_Q_TAIL) {
		struct task_struct *task = container_of(node, struct task_struct, wake_q);
		node = node->next;
		// Cleared before the wake-up: a later add must queue it afresh.
		WRITE_ONCE(task->wake_q.next, nullptr);
		wake_up_process(task);
		put_task_struct(task);
	}
	wake_q_init(head);
}

}
