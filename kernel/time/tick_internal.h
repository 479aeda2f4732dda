/* What the clock event and tick files share among themselves and with their tests. */
#pragma once

#include <tovek/clockchips.h>
#include <tovek/spinlock.h>
#include <tovek/tick.h>
#include <tovek/types.h>

/* The tick period at HZ 100. */
#define TICK_PERIOD_NS 10000000LL

/* The clockevents files as the file layer will call them: one per CPU. */
ssize_t clockevents_current_device_show(int cpu, char *buf);
ssize_t clockevents_unbind_store(int cpu, const char *buf, size_t count);

/* Runs the tick's work on this CPU: jiffies and wall time on the CPU that holds the duty. */
void tick_periodic(int cpu);

struct tick_sched;
/* The tickless steps the idle and full-dynticks paths share (interrupts off). */
u64 tick_nohz_next_event(struct tick_sched *ts, int cpu);
void tick_nohz_stop_tick(struct tick_sched *ts, int cpu);
void tick_nohz_restart_sched_tick(struct tick_sched *ts, ktime_t now);
/* On a full-dynticks CPU outside idle: stop or restart the tick as its dependencies allow. */
void tick_nohz_full_update_tick(struct tick_sched *ts);
