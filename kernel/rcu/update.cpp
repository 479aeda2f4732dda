/*
 * How updaters wait for RCU: synchronize_rcu and the engine behind it,
 * the polling cookies, and the switches that make grace periods
 * expedited or normal.
 */
#include "tree.h"
#include <tovek/init.h>
#include <tovek/moduleparam.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcupdate."

extern "C" {
int rcu_expedited;
int rcu_normal;
int rcu_normal_after_boot;
int rcu_cpu_stall_timeout = 60;
}
module_param(rcu_expedited, int, 0);
module_param(rcu_normal, int, 0);
module_param(rcu_normal_after_boot, int, 0);
module_param(rcu_cpu_stall_timeout, int, 0644);

/* The boot's synchronous grace periods are expedited until it ends. */
static atomic_t rcu_expedited_nesting = ATOMIC_INIT(1);
static bool rcu_boot_ended;

extern "C" bool rcu_gp_is_normal(void)
{
	return READ_ONCE(rcu_normal) && rcu_scheduler_active != RCU_SCHEDULER_INIT;
}

extern "C" bool rcu_gp_is_expedited(void)
{
	return rcu_expedited || atomic_read(&rcu_expedited_nesting) ||
	       rcu_scheduler_active == RCU_SCHEDULER_INIT;
}

extern "C" void rcu_expedite_gp(void)
{
	atomic_inc(&rcu_expedited_nesting);
}

extern "C" void rcu_unexpedite_gp(void)
{
	atomic_dec(&rcu_expedited_nesting);
}

extern "C" bool rcu_inkernel_boot_has_ended(void)
{
	return rcu_boot_ended;
}

extern "C" void rcu_end_inkernel_boot(void)
{
	rcu_unexpedite_gp();
	if (rcu_normal_after_boot)
		WRITE_ONCE(rcu_normal, 1);
	rcu_boot_ended = true;
}

/* PENDING(kfree-rcu): starting the kfree_rcu monitors (kfree_rcu batching). */
extern "C" int rcu_set_runtime_mode(void)
{
	rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
	return 0;
}
core_initcall(rcu_set_runtime_mode);

/* ------------------------------------------------------------ waiting */

extern "C" void wakeme_after_rcu(struct callback_head *head)
{
	struct rcu_synchronize *rcu = container_of(head, struct rcu_synchronize, head);
	complete(&rcu->completion);
}

/* The first occurrence of each flavour waits; later copies would wait for nothing new. */
static bool seen_before(int i, call_rcu_func_t *crcu_array)
{
	for (int j = 0; j < i; j++)
		if (crcu_array[j] == crcu_array[i])
			return true;
	return false;
}

extern "C" void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array,
			      struct rcu_synchronize *rs_array)
{
	for (int i = 0; i < n; i++) {
		if (checktiny && crcu_array[i] == call_rcu) {
			cond_resched();
			continue;
		}
		if (seen_before(i, crcu_array))
			continue;
		init_completion(&rs_array[i].completion);
		crcu_array[i](&rs_array[i].head, wakeme_after_rcu);
	}
	for (int i = 0; i < n; i++) {
		if (checktiny && crcu_array[i] == call_rcu)
			continue;
		if (seen_before(i, crcu_array))
			continue;
		wait_for_completion(&rs_array[i].completion);
	}
}

extern "C" void synchronize_rcu(void)
{
	cond_resched();
	// With one CPU online, a caller that may block is itself a grace
	// period: no reader can be inside anywhere else.
	if (READ_ONCE(rcu_state.n_online_cpus) <= 1)
		return;
	// PENDING(rcu-exp): synchronize_rcu_expedited when rcu_gp_is_expedited (expedited
	// grace periods); a normal grace period gives the same guarantee, later.
	call_rcu_func_t crcu[] = { call_rcu };
	struct rcu_synchronize rs[1];
	__wait_rcu_gp(false, 1, crcu, rs);
}

/* ------------------------------------------------------------ polling */

extern "C" unsigned long get_state_synchronize_rcu(void)
{
	smp_mb();  // what the caller did is ordered before the grace period named
	return rcu_seq_snap(&rcu_state.gp_seq);
}

extern "C" unsigned long start_poll_synchronize_rcu(void)
{
	unsigned long flags;
	unsigned long gp_seq = get_state_synchronize_rcu();

	local_irq_save(flags);
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rdp->mynode;
	raw_spin_lock(&rnp->lock);
	bool needwake = rcu_start_this_gp(rnp, rdp, gp_seq);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	if (needwake)
		rcu_gp_kthread_wake();
	return gp_seq;
}

extern "C" bool poll_state_synchronize_rcu(unsigned long oldstate)
{
	if (rcu_seq_done(&rcu_state.gp_seq, oldstate)) {
		smp_mb();  // what the caller does next is ordered after that grace period
		return true;
	}
	return false;
}

extern "C" void cond_synchronize_rcu(unsigned long oldstate)
{
	if (!poll_state_synchronize_rcu(oldstate))
		synchronize_rcu();
}

/* Nothing to check or trace in this build. */
extern "C" void rcu_test_sync_prims(void)
{
}

extern "C" void rcu_early_boot_tests(void)
{
}

extern "C" void exit_rcu(void)
{
}
