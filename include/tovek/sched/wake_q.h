/*
 * Wake queues: wake-ups decided under a lock, issued after it is dropped,
 * so the woken task does not run straight into the lock its waker holds.
 * A task is on at most one queue at a time; adding it to a second one is
 * a no-op, because the first queue's wake-up serves both.
 */
#pragma once

struct task_struct;

struct wake_q_node {
	struct wake_q_node *next; // null: on no queue
};

struct wake_q_head {
	struct wake_q_node *first;
	struct wake_q_node **lastp;
};

/* Ends a queue; also marks the last task's node as queued. */
#define WAKE_Q_TAIL (reinterpret_cast<struct wake_q_node *>(0x01))

#define WAKE_Q_HEAD_INITIALIZER(name) { WAKE_Q_TAIL, &(name).first }
#define DEFINE_WAKE_Q(name) struct wake_q_head name = WAKE_Q_HEAD_INITIALIZER(name)

static inline void wake_q_init(struct wake_q_head *head)
{
	head->first = WAKE_Q_TAIL;
	head->lastp = &head->first;
}

static inline bool wake_q_empty(const struct wake_q_head *head)
{
	return head->first == WAKE_Q_TAIL;
}

extern "C" {
void wake_q_add(struct wake_q_head *head, struct task_struct *task);
void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task);
void wake_up_q(struct wake_q_head *head);
}
