/*
 * Wake queues. The node is claimed with one compare-and-swap, so two
 * wakers racing for one task queue it once; the queue that won wakes it
 * after clearing the node, and a waker that lost may rely on that.
 * PENDING(task): task references (get_task_struct on add,
 * put_task_struct after the wake-up). Until then nothing is taken or
 * dropped here: every waker wakes what it queued without sleeping in
 * between, and an ended task's record is freed only a grace period
 * later, so a task that ended meanwhile is still there.
 */
#include <tovek/atomic.h>
#include <tovek/compiler.h>
#include <tovek/sched.h>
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
	wake_q_claim(head, task);
}

void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task)
{
	// The caller's reference is consumed either way (see PENDING(task) above).
	wake_q_claim(head, task);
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
	}
	wake_q_init(head);
}

}
