/*
 * CPU time accounting: charging elapsed time to tasks and CPUs, and the
 * readers' views of it. All times are nanoseconds.
 */
#pragma once

#include <tovek/types.h>

struct task_struct;
struct prev_cputime;

/* A task's or a group's raw totals. */
struct task_cputime {
	u64 utime;
	u64 stime;
	u64 sum_exec_runtime;
};

extern "C" {
/* Charging, with interrupts disabled, on the CPU whose counters change. */
void account_user_time(struct task_struct *p, u64 cputime);
void account_guest_time(struct task_struct *p, u64 cputime);
void account_system_index_time(struct task_struct *p, u64 cputime, int index);
void account_system_time(struct task_struct *p, int hardirq_offset, u64 cputime);
void account_steal_time(u64 cputime);
void account_idle_time(u64 cputime);
void account_process_tick(struct task_struct *p, int user_tick);
void account_idle_ticks(unsigned long ticks);

/* Reading. */
bool task_cputime(struct task_struct *t, u64 *utime, u64 *stime);
u64 task_gtime(struct task_struct *t);
u64 task_sched_runtime(struct task_struct *p);
void cputime_adjust(struct task_cputime *curr, struct prev_cputime *prev, u64 *ut, u64 *st);
void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st);
/* The whole group's totals: its dead threads' and every living thread's. */
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times);
void thread_group_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st);

/*
 * The hypervisor's steal clock: time this CPU was ready but given to
 * others, in ns, never decreasing. Only read while one is installed.
 */
extern bool paravirt_steal_enabled;
extern bool paravirt_steal_rq_enabled;
u64 paravirt_steal_clock(int cpu);
}

/* Installs the steal clock a hypervisor interface provides; NULL removes it. */
void steal_clock_install(u64 (*read)(int cpu));
