/*
 * The RCU tree's hooks for the rest of the kernel: the scheduler, the
 * tick, interrupt and exception entry, the idle loop and boot call these
 * to tell RCU where each CPU is.
 */
#pragma once

#include <tovek/types.h>

struct softirq_action;
struct task_struct;

extern "C" {
/* Scheduler phase: 0 before the first task switch, 1 while one CPU starts, 2 running. */
extern int rcu_scheduler_active;
#define RCU_SCHEDULER_INACTIVE 0
#define RCU_SCHEDULER_INIT 1
#define RCU_SCHEDULER_RUNNING 2

void rcu_init(void);
void rcu_init_nohz(void);
void rcu_scheduler_starting(void);
int rcu_spawn_gp_kthread(void);

/* Quiescent states. */
void rcu_note_context_switch(bool preempt);
void rcu_all_qs(void);
void rcu_softirq_qs(void);
void rcu_sched_clock_irq(int user);
void rcu_request_urgent_qs_task(struct task_struct *t);
void rcu_read_unlock_strict(void);
bool rcu_needs_cpu(u64 basemono, u64 *nextevt);

/* Extended quiescent states: idle and user mode, and the entries that leave them. */
void rcu_idle_enter(void);
void rcu_idle_exit(void);
void rcu_user_enter(void);
void rcu_user_exit(void);
void rcu_irq_enter(void);
void rcu_irq_exit(void);
void rcu_irq_enter_irqson(void);
void rcu_irq_exit_irqson(void);
void rcu_nmi_enter(void);
void rcu_nmi_exit(void);
void __rcu_irq_enter_check_tick(void);
bool rcu_is_watching(void);
bool __rcu_is_watching(void);
bool rcu_is_idle_cpu(int cpu);
bool rcu_dynticks_zero_in_eqs(int cpu, int *vp);
bool rcu_eqs_special_set(int cpu);
void rcu_momentary_dyntick_idle(void);
int rcu_is_cpu_rrupt_from_idle(void);

/* The grace-period machinery. */
void rcu_force_quiescent_state(void);
unsigned long rcu_get_gp_seq(void);
unsigned long rcu_exp_batches_completed(void);
void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gp_seq);
void rcu_gp_set_torture_wait(int duration);
int rcu_get_gp_kthreads_prio(void);

/* CPU hot-plug: bringing a CPU into the tree. */
int rcutree_prepare_cpu(unsigned int cpu);
void rcu_cpu_starting(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
/* CPU hot-plug: taking a CPU out of the tree. */
int rcutree_offline_cpu(unsigned int cpu);
int rcutree_dying_cpu(unsigned int cpu);
void rcu_report_dead(unsigned int cpu);
int rcutree_dead_cpu(unsigned int cpu);
/* On the control CPU after cpu died: its queued callbacks move to this CPU. */
void rcutree_migrate_callbacks(unsigned int cpu);
}
