/*
 * Simple wait queues: a waker takes the first task off the list or all of
 * them, dropping the lock between wake-ups so that interrupts are never
 * held off for more than one.
 */
#include <tovek/errno.h>
#include <tovek/swait.h>

extern "C" {

void __init_swait_queue_head(struct swait_queue_head *q, const char *, void *)
{
	init_swait_queue_head(q);
}

void swake_up_locked(struct swait_queue_head *q)
{
	if (list_empty(&q->task_list))
		return;
	struct swait_queue *curr = list_first_entry(&q->task_list, struct swait_queue, task_list);
	wake_up_process(curr->task);
	list_del_init(&curr->task_list);
}

void swake_up_all_locked(struct swait_queue_head *q)
{
	while (!list_empty(&q->task_list))
		swake_up_locked(q);
}

void swake_up_one(struct swait_queue_head *q)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&q->lock, flags);
	swake_up_locked(q);
	raw_spin_unlock_irqrestore(&q->lock, flags);
}

void swake_up_all(struct swait_queue_head *q)
{
	LIST_HEAD(tmp);

	raw_spin_lock_irq(&q->lock);
	// New waiters queue behind this wake-up.
	list_splice_init(&q->task_list, &tmp);
	while (!list_empty(&tmp)) {
		struct swait_queue *curr = list_first_entry(&tmp, struct swait_queue, task_list);
		wake_up_state(curr->task, TSTATE_NORMAL);
		list_del_init(&curr->task_list);
		if (list_empty(&tmp))
			break;
		raw_spin_unlock_irq(&q->lock);
		raw_spin_lock_irq(&q->lock);
	}
	raw_spin_unlock_irq(&q->lock);
}

void __prepare_to_swait(struct swait_queue_head *q, struct swait_queue *wait)
{
	wait->task = current;
	if (list_empty(&wait->task_list))
		list_add_tail(&wait->task_list, &q->task_list);
}

void prepare_to_swait_exclusive(struct swait_queue_head *q, struct swait_queue *wait, int state)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&q->lock, flags);
	__prepare_to_swait(q, wait);
	set_current_state(static_cast<unsigned int>(state));
	raw_spin_unlock_irqrestore(&q->lock, flags);
}

long prepare_to_swait_event(struct swait_queue_head *q, struct swait_queue *wait, int state)
{
	unsigned long flags;
	long ret = 0;
	raw_spin_lock_irqsave(&q->lock, flags);
	if (signal_pending_state(static_cast<unsigned int>(state), current)) {
		list_del_init(&wait->task_list);
		ret = -ERESTARTSYS;
	} else {
		__prepare_to_swait(q, wait);
		set_current_state(static_cast<unsigned int>(state));
	}
	raw_spin_unlock_irqrestore(&q->lock, flags);
	return ret;
}

void __finish_swait(struct swait_queue_head *, struct swait_queue *wait)
{
	__set_current_state(TSTATE_RUNNING);
	if (!list_empty(&wait->task_list))
		list_del_init(&wait->task_list);
}

void finish_swait(struct swait_queue_head *q, struct swait_queue *wait)
{
	__set_current_state(TSTATE_RUNNING);
	// An empty link read without the lock is a removal that is complete.
	if (!list_empty_careful(&wait->task_list)) {
		unsigned long flags;
		raw_spin_lock_irqsave(&q->lock, flags);
		list_del_init(&wait->task_list);
		raw_spin_unlock_irqrestore(&q->lock, flags);
	}
}

} // extern "C"
