/* What the timer code asks the scheduler about CPUs that may run without a tick. */
#pragma once

extern "C" {
/* The CPU a new, unpinned timer should be queued on. */
int get_nohz_timer_target(void);
/* Makes a CPU whose tick may be stopped notice a timer just queued on it. */
void wake_up_nohz_cpu(int cpu);
}
