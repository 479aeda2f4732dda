/*
 * Interval timers: the real-time one of a thread group runs on its
 * signal record's hrtimer.
 */
#include <tovek/hrtimer.h>
#include <tovek/sched/signal.h>

extern "C" enum hrtimer_restart it_real_fn(struct hrtimer *timer)
{
	// PENDING(signal): SIGALRM to the group's leader (kill_pid_info).
	// No call arms the timer yet (setitimer and alarm come with signals).
	(void)container_of(timer, struct signal_struct, real_timer);
	return HRTIMER_NORESTART;
}
