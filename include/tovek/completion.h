/*
 * Completions: a count of "done" events that waiters consume, over a
 * simple wait queue. n completions let n waits through, whichever comes
 * first; complete_all lets every present and future wait through.
 */
#pragma once

#include <tovek/swait.h>

struct completion {
	unsigned int done __guarded_by(wait.lock);  // UINT_MAX: completed for everyone
	struct swait_queue_head wait;
};

#define COMPLETION_INITIALIZER(work) { 0, __SWAIT_QUEUE_HEAD_INITIALIZER((work).wait) }
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)

static inline void init_completion(struct completion *x)
	__no_lock_check("the completion is not yet visible to anyone else")
{
	x->done = 0;
	init_swait_queue_head(&x->wait);
}

/* For reuse by its owner, once no one waits on it or completes it any more. */
static inline void reinit_completion(struct completion *x)
	__no_lock_check("no one else touches the completion while it is reset")
{
	x->done = 0;
}

extern "C" {
void complete(struct completion *x);
void complete_all(struct completion *x);
bool try_wait_for_completion(struct completion *x);
bool completion_done(struct completion *x);
void wait_for_completion(struct completion *x);
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
int wait_for_completion_interruptible(struct completion *x);
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
int wait_for_completion_killable(struct completion *x);
long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout);
void wait_for_completion_io(struct completion *x);
unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout);
}
