/*
 * Grace periods of the RCU tree: its shape, the requests that funnel up
 * to the root, and the grace-period thread that starts each grace
 * period, forces quiescent states out of slow CPUs and ends it.
 */
#include "tree.h"
#include <tovek/hardirq.h>
#include <tovek/jiffies.h>
#include <tovek/kernel_stat.h>
#include <tovek/kernel.h>
#include <tovek/kstrtox.h>
#include <tovek/moduleparam.h>
#include <tovek/panic.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/sched/isolation.h>
#include <tovek/timer.h>
#include <asm/irqflags.h>
#include <asm/processor.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

#define pr_fmt_rcu "rcu: "

extern "C" {

struct rcu_state rcu_state = {
	.level = { &rcu_state.node[0], &rcu_state.node[NUM_RCU_LVL_0],
		   &rcu_state.node[NUM_RCU_LVL_0 + NUM_RCU_LVL_1], nullptr },
	// 300 grace periods before the counter wraps through zero: the
	// wrap-safe comparisons are exercised soon after every boot.
	.gp_seq = static_cast<unsigned long>(-300L) << RCU_SEQ_CTR_SHIFT,
	.gp_wq = __SWAIT_QUEUE_HEAD_INITIALIZER(rcu_state.gp_wq),
	.barrier_mutex = __MUTEX_INITIALIZER(rcu_state.barrier_mutex),
	.barrier_completion = COMPLETION_INITIALIZER(rcu_state.barrier_completion),
	.exp_mutex = __MUTEX_INITIALIZER(rcu_state.exp_mutex),
	.exp_wake_mutex = __MUTEX_INITIALIZER(rcu_state.exp_wake_mutex),
	.expedited_wq = __SWAIT_QUEUE_HEAD_INITIALIZER(rcu_state.expedited_wq),
	.name = "rcu_sched",
	.abbr = 's',
	.ofl_lock = __RAW_SPIN_LOCK_UNLOCKED(rcu_state.ofl_lock),
};
static_assert((static_cast<unsigned long>(-300L) << RCU_SEQ_CTR_SHIFT) == 0xfffffffffffffb50UL);

int num_rcu_lvl[RCU_NUM_LVLS + 1] = { NUM_RCU_LVL_0, NUM_RCU_LVL_1, NUM_RCU_LVL_2, 0 };
int rcu_num_lvls = RCU_NUM_LVLS;
int rcu_num_nodes = NUM_RCU_NODES;

int rcu_fanout_leaf = RCU_FANOUT_LEAF;
bool rcu_fanout_exact;
unsigned long jiffies_till_first_fqs = ~0UL;
unsigned long jiffies_till_next_fqs = ~0UL;
unsigned long jiffies_till_sched_qs = ~0UL;
unsigned long jiffies_to_sched_qs;
int kthread_prio;
int gp_preinit_delay, gp_init_delay, gp_cleanup_delay;
bool dump_tree;

} // extern "C"

module_param(rcu_fanout_leaf, int, 0444);
module_param(rcu_fanout_exact, bool, 0444);
module_param(jiffies_till_sched_qs, ulong, 0444);
module_param(jiffies_to_sched_qs, ulong, 0444);
module_param(kthread_prio, int, 0444);
module_param(gp_preinit_delay, int, 0444);
module_param(gp_init_delay, int, 0444);
module_param(gp_cleanup_delay, int, 0444);
module_param(dump_tree, bool, 0444);

/* ------------------------------------------------------- forcing delays */

static void adjust_jiffies_till_sched_qs(void)
{
	if (jiffies_till_sched_qs != ~0UL) {
		WRITE_ONCE(jiffies_to_sched_qs, jiffies_till_sched_qs);
		return;
	}
	unsigned long j = READ_ONCE(jiffies_till_first_fqs) + 2 * READ_ONCE(jiffies_till_next_fqs);
	unsigned long floor = 10 + nr_cpu_ids / 256;
	if (j < floor)
		j = floor;
	pr_info(pr_fmt_rcu "RCU calculated value of scheduler-enlistment delay is %ld jiffies.\n",
		static_cast<long>(j));
	WRITE_ONCE(jiffies_to_sched_qs, j);
}

extern "C" int param_set_first_fqs_jiffies(const char *val, const struct kernel_param *kp)
{
	unsigned long j;
	int ret = kstrtoul(val, 0, &j);
	if (ret)
		return ret;
	WRITE_ONCE(*static_cast<unsigned long *>(kp->arg), j > 100 ? 100 : j);
	adjust_jiffies_till_sched_qs();
	return 0;
}

extern "C" int param_set_next_fqs_jiffies(const char *val, const struct kernel_param *kp)
{
	unsigned long j;
	int ret = kstrtoul(val, 0, &j);
	if (ret)
		return ret;
	// Zero would make the forcing loop spin without ever sleeping.
	WRITE_ONCE(*static_cast<unsigned long *>(kp->arg), j > 100 ? 100 : (j ?: 1));
	adjust_jiffies_till_sched_qs();
	return 0;
}

static const struct kernel_param_ops first_fqs_jiffies_ops = {
	.flags = 0, .set = param_set_first_fqs_jiffies, .get = param_get_ulong, .free = nullptr,
};
static const struct kernel_param_ops next_fqs_jiffies_ops = {
	.flags = 0, .set = param_set_next_fqs_jiffies, .get = param_get_ulong, .free = nullptr,
};
module_param_cb(jiffies_till_first_fqs, &first_fqs_jiffies_ops, &jiffies_till_first_fqs, 0644);
module_param_cb(jiffies_till_next_fqs, &next_fqs_jiffies_ops, &jiffies_till_next_fqs, 0644);

/* ------------------------------------------------------------ geometry */

extern "C" void rcu_init_geometry(void)
{
	static unsigned long old_nr_cpu_ids;
	static bool initialized;

	if (initialized) {
		WARN_ON_ONCE(old_nr_cpu_ids != nr_cpu_ids);
		return;
	}
	old_nr_cpu_ids = nr_cpu_ids;
	initialized = true;

	unsigned long d = 1 + nr_cpu_ids / 256;
	if (jiffies_till_first_fqs == ~0UL)
		jiffies_till_first_fqs = d;
	if (jiffies_till_next_fqs == ~0UL)
		jiffies_till_next_fqs = d;
	adjust_jiffies_till_sched_qs();

	if (rcu_fanout_leaf == RCU_FANOUT_LEAF && nr_cpu_ids == NR_CPUS)
		return;
	pr_info(pr_fmt_rcu "Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%u\n",
		rcu_fanout_leaf, nr_cpu_ids);

	if (rcu_fanout_leaf < 2 || rcu_fanout_leaf > RCU_FANOUT) {
		rcu_fanout_leaf = RCU_FANOUT_LEAF;
		WARN_ON(1);
		return;
	}

	int cap[RCU_NUM_LVLS];
	cap[0] = rcu_fanout_leaf;
	for (int i = 1; i < RCU_NUM_LVLS; i++)
		cap[i] = cap[i - 1] * RCU_FANOUT;
	if (nr_cpu_ids > static_cast<unsigned int>(cap[RCU_NUM_LVLS - 1])) {
		rcu_fanout_leaf = RCU_FANOUT_LEAF;
		WARN_ON(1);
		return;
	}

	int i;
	for (i = 0; nr_cpu_ids > static_cast<unsigned int>(cap[i]); i++)
		;
	rcu_num_lvls = i + 1;
	rcu_num_nodes = 0;
	for (i = 0; i < rcu_num_lvls; i++) {
		int c = cap[rcu_num_lvls - 1 - i];
		num_rcu_lvl[i] = static_cast<int>((nr_cpu_ids + c - 1) / c);
		rcu_num_nodes += num_rcu_lvl[i];
	}
	for (; i <= RCU_NUM_LVLS; i++)
		num_rcu_lvl[i] = 0;
}

/* Builds the tree for the geometry: CPU ranges, masks and parents, breadth first. */
extern "C" void rcu_init_one(void)
	__no_lock_check("builds the tree before any CPU or grace period uses it")
{
	int levelspread[RCU_NUM_LVLS];

	if (rcu_num_lvls <= 0 || rcu_num_lvls > RCU_NUM_LVLS)
		panic("rcu_init_one: rcu_num_lvls out of range");

	for (int i = 1; i < rcu_num_lvls; i++)
		rcu_state.level[i] = rcu_state.level[i - 1] + num_rcu_lvl[i - 1];
	for (int i = rcu_num_lvls; i <= RCU_NUM_LVLS; i++)
		rcu_state.level[i] = nullptr;

	if (rcu_fanout_exact) {
		levelspread[rcu_num_lvls - 1] = rcu_fanout_leaf;
		for (int i = rcu_num_lvls - 2; i >= 0; i--)
			levelspread[i] = RCU_FANOUT;
	} else {
		int ccur, cprv = static_cast<int>(nr_cpu_ids);
		for (int i = rcu_num_lvls - 1; i >= 0; i--) {
			ccur = num_rcu_lvl[i];
			levelspread[i] = (cprv + ccur - 1) / ccur;
			cprv = ccur;
		}
	}

	int cpustride = 1;
	for (int i = rcu_num_lvls - 1; i >= 0; i--) {
		cpustride *= levelspread[i];
		struct rcu_node *rnp = rcu_state.level[i];
		for (int j = 0; j < num_rcu_lvl[i]; j++, rnp++) {
			raw_spin_lock_init(&rnp->lock);
			raw_spin_lock_init(&rnp->fqslock);
			raw_spin_lock_init(&rnp->exp_lock);
			rnp->gp_seq = rcu_state.gp_seq;
			rnp->gp_seq_needed = rcu_state.gp_seq;
			rnp->completedqs = rcu_state.gp_seq;
			rnp->qsmask = 0;
			rnp->qsmaskinit = 0;
			rnp->qsmaskinitnext = 0;
			rnp->expmask = rnp->expmaskinit = rnp->expmaskinitnext = 0;
			rnp->cbovldmask = rnp->ffmask = 0;
			rnp->ofl_seq = 0;
			rnp->grplo = j * cpustride;
			rnp->grphi = (j + 1) * cpustride - 1;
			if (rnp->grphi >= static_cast<int>(nr_cpu_ids))
				rnp->grphi = static_cast<int>(nr_cpu_ids) - 1;
			if (i == 0) {
				rnp->grpnum = 0;
				rnp->grpmask = 0;
				rnp->parent = nullptr;
			} else {
				rnp->grpnum = static_cast<u8>(j % levelspread[i - 1]);
				rnp->grpmask = 1UL << rnp->grpnum;
				rnp->parent = rcu_state.level[i - 1] + j / levelspread[i - 1];
			}
			rnp->level = static_cast<u8>(i);
			INIT_LIST_HEAD(&rnp->blkd_tasks);
			rnp->gp_tasks = rnp->exp_tasks = rnp->boost_tasks = nullptr;
			init_swait_queue_head(&rnp->nocb_gp_wq[0]);
			init_swait_queue_head(&rnp->nocb_gp_wq[1]);
			for (auto &wq : rnp->exp_wq)
				init_waitqueue_head(&wq);
		}
	}

	struct rcu_node *rnp = rcu_first_leaf_node();
	int cpu;
	for_each_possible_cpu(cpu) {
		while (cpu > rnp->grphi)
			rnp++;
		struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
		rdp->mynode = rnp;
		rdp->grpmask = leaf_node_cpu_bit(rnp, cpu);
	}
}

/* ------------------------------------------------ requesting a grace period */

/*
 * Records a request for grace period gp_seq_req from the leaf up. The
 * funnel stops at the first node that already knows about it, so
 * requesters contend near the leaves only.
 */
extern "C" bool rcu_start_this_gp(struct rcu_node *rnp_start, struct rcu_data *rdp,
				  unsigned long gp_seq_req)
	__no_lock_check("locks every node it climbs to except rnp_start, which its caller holds")
{
	bool ret = false;
	struct rcu_node *rnp;

	for (rnp = rnp_start; true; rnp = rnp->parent) {
		if (rnp != rnp_start)
			raw_spin_lock(&rnp->lock);
		if (ULONG_CMP_GE(rnp->gp_seq_needed, gp_seq_req) ||
		    rcu_seq_started(&rnp->gp_seq, gp_seq_req) ||
		    (rnp != rnp_start && rcu_seq_state(rcu_seq_current(&rnp->gp_seq))))
			goto unlock_out;
		WRITE_ONCE(rnp->gp_seq_needed, gp_seq_req);
		if (rcu_seq_state(rcu_seq_current(&rnp->gp_seq)))
			goto unlock_out;  // the clean-up of the running one will see the mark
		if (rnp != rnp_start && rnp->parent)
			raw_spin_unlock(&rnp->lock);
		if (!rnp->parent)
			break;
	}

	// At the root with the request recorded.
	if (rcu_gp_in_progress())
		goto unlock_out;
	WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags | RCU_GP_FLAG_INIT);
	WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	if (READ_ONCE(rcu_state.gp_kthread))
		ret = true;

unlock_out:
	if (ULONG_CMP_LT(gp_seq_req, rnp->gp_seq_needed)) {
		WRITE_ONCE(rnp_start->gp_seq_needed, rnp->gp_seq_needed);
		WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
	}
	if (rnp != rnp_start)
		raw_spin_unlock(&rnp->lock);
	return ret;
}

extern "C" void rcu_gp_kthread_wake(void)
{
	struct task_struct *t = READ_ONCE(rcu_state.gp_kthread);

	if ((current == t && !in_hardirq() && !in_serving_softirq()) ||
	    !READ_ONCE(rcu_state.gp_flags) || !t)
		return;
	WRITE_ONCE(rcu_state.gp_wake_time, jiffies);
	WRITE_ONCE(rcu_state.gp_wake_seq, READ_ONCE(rcu_state.gp_seq));
	swake_up_one(&rcu_state.gp_wq);
}

/* --------------------------------------------- noting grace-period changes */

extern "C" bool __note_gp_changes(struct rcu_node *rnp, struct rcu_data *rdp)
{
	bool ret = false;
	bool need_qs;
	const bool offloaded = rcu_rdp_is_offloaded(rdp);

	if (rdp->gp_seq == rnp->gp_seq)
		return false;

	if (rcu_seq_completed_gp(rdp->gp_seq, rnp->gp_seq) || unlikely(READ_ONCE(rdp->gpwrap))) {
		if (!offloaded)
			ret = rcu_advance_cbs(rnp, rdp);
		rdp->core_needs_qs = false;
	} else {
		if (!offloaded)
			ret = rcu_accelerate_cbs(rnp, rdp);
		if (rdp->core_needs_qs)
			rdp->core_needs_qs = !!(rnp->qsmask & rdp->grpmask);
	}

	if (rcu_seq_new_gp(rdp->gp_seq, rnp->gp_seq) || unlikely(READ_ONCE(rdp->gpwrap))) {
		need_qs = !!(rnp->qsmask & rdp->grpmask);
		rdp->cpu_no_qs.b.norm = need_qs;
		rdp->core_needs_qs = need_qs;
		rdp->ticks_this_gp = 0;
		rdp->softirq_snap = kstat_softirqs_cpu(RCU_SOFTIRQ, rdp->cpu);
		rdp->last_fqs_resched = jiffies;
	}
	rdp->gp_seq = rnp->gp_seq;
	if (ULONG_CMP_LT(rdp->gp_seq_needed, rnp->gp_seq_needed) || rdp->gpwrap)
		WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
	WRITE_ONCE(rdp->gpwrap, false);
	rcu_gpnum_ovf(rnp, rdp);
	return ret;
}

extern "C" void note_gp_changes(struct rcu_data *rdp)
{
	unsigned long flags;

	local_irq_save(flags);
	struct rcu_node *rnp = rdp->mynode;
	if ((rdp->gp_seq == rcu_seq_current(&rnp->gp_seq) && !unlikely(READ_ONCE(rdp->gpwrap))) ||
	    !raw_spin_trylock(&rnp->lock)) {
		local_irq_restore(flags);
		return;
	}
	bool needwake = __note_gp_changes(rnp, rdp);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	if (needwake)
		rcu_gp_kthread_wake();
}

/* ---------------------------------------------------- the grace-period thread */

/*
 * The thread may run a 4,096-CPU tree: between nodes it lets others run.
 * PENDING(rcu-tasks): the Tasks Trace quiescent state of the current task (Tasks RCU).
 */
static void rcu_gp_yield(void)
{
	cond_resched();
	WRITE_ONCE(rcu_state.gp_activity, jiffies);
}

static void rcu_gp_slow(int delay)
{
	if (delay > 0 &&
	    !(rcu_seq_ctr(rcu_state.gp_seq) % (static_cast<unsigned long>(rcu_num_nodes) * 3 * delay)))
		schedule_timeout_idle(delay);
}

/*
 * Sleeps on gp_wq, not counted as load, until cond() holds or timeout
 * jiffies passed (MAX_SCHEDULE_TIMEOUT: no limit).
 */
template <typename Cond>
static void gp_wait_event(Cond cond, long timeout)
{
	struct swait_queue wait;
	init_swait_queue(&wait);
	for (;;) {
		prepare_to_swait_event(&rcu_state.gp_wq, &wait, TSTATE_IDLE);
		if (cond())
			break;
		if (timeout <= 0)
			break;
		timeout = schedule_timeout(timeout);
	}
	finish_swait(&rcu_state.gp_wq, &wait);
}

/* Takes the next grace period into the tree; false when there is nothing to start. */
static bool rcu_gp_init(void)
{
	unsigned long flags;
	struct rcu_node *rnp = rcu_get_root();

	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	raw_spin_lock_irq(&rnp->lock);
	if (!READ_ONCE(rcu_state.gp_flags)) {
		raw_spin_unlock_irq(&rnp->lock);
		return false;  // spurious wake-up
	}
	WRITE_ONCE(rcu_state.gp_flags, 0);
	if (WARN_ON_ONCE(rcu_gp_in_progress())) {
		raw_spin_unlock_irq(&rnp->lock);
		return false;
	}

	// Stall bookkeeping, for the stall reports to read.
	rcu_state.gp_start = jiffies;
	if (rcu_cpu_stall_timeout < 3)
		WRITE_ONCE(rcu_cpu_stall_timeout, 3);
	else if (rcu_cpu_stall_timeout > 300)
		WRITE_ONCE(rcu_cpu_stall_timeout, 300);
	unsigned long stall = static_cast<unsigned long>(rcu_cpu_stall_timeout) * HZ;
	WRITE_ONCE(rcu_state.jiffies_stall, jiffies + stall);
	WRITE_ONCE(rcu_state.jiffies_resched, jiffies + stall / 2);
	rcu_state.n_force_qs_gpstart = READ_ONCE(rcu_state.n_force_qs);
	rcu_seq_start(&rcu_state.gp_seq);
	raw_spin_unlock_irq(&rnp->lock);

	// Hot-plug changes since the last grace period reach the tree now.
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_ONOFF);
	rcu_for_each_leaf_node(rnp) {
		unsigned long firstseq = READ_ONCE(rnp->ofl_seq);
		while ((firstseq & 0x1) && firstseq == READ_ONCE(rnp->ofl_seq))
			schedule_timeout_idle(1);
		smp_mb();
		local_irq_disable();
		raw_spin_lock(&rcu_state.ofl_lock);
		raw_spin_lock(&rnp->lock);
		if (rnp->qsmaskinit == rnp->qsmaskinitnext && !rnp->wait_blkd_tasks) {
			raw_spin_unlock(&rnp->lock);
			raw_spin_unlock(&rcu_state.ofl_lock);
			local_irq_enable();
			continue;
		}
		unsigned long oldmask = rnp->qsmaskinit;
		rnp->qsmaskinit = rnp->qsmaskinitnext;
		if (!oldmask != !rnp->qsmaskinit) {
			if (!oldmask) {
				if (!rnp->wait_blkd_tasks) {
					// This leaf has CPUs again: its ancestors wait for it.
					unsigned long mask = rnp->grpmask;
					for (struct rcu_node *rnp_up = rnp->parent; rnp_up;
					     rnp_up = rnp_up->parent) {
						raw_spin_lock(&rnp_up->lock);
						unsigned long old = rnp_up->qsmaskinit;
						rnp_up->qsmaskinit |= mask;
						raw_spin_unlock(&rnp_up->lock);
						if (old)
							break;
						mask = rnp_up->grpmask;
					}
				}
			} else {
				rcu_cleanup_dead_rnp(rnp);
			}
		}
		if (rnp->wait_blkd_tasks) {
			rnp->wait_blkd_tasks = false;
			if (!rnp->qsmaskinit)
				rcu_cleanup_dead_rnp(rnp);
		}
		raw_spin_unlock(&rnp->lock);
		raw_spin_unlock(&rcu_state.ofl_lock);
		local_irq_enable();
	}
	rcu_gp_slow(gp_preinit_delay);

	// Every node learns of the new grace period and what it waits for.
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_INIT);
	rcu_for_each_node_breadth_first(rnp) {
		rcu_gp_slow(gp_init_delay);
		raw_spin_lock_irqsave(&rnp->lock, flags);
		struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->qsmask, rnp->qsmaskinit);
		WRITE_ONCE(rnp->gp_seq, rcu_state.gp_seq);
		if (rnp == rdp->mynode)
			(void)__note_gp_changes(rnp, rdp);
		unsigned long mask = rnp->qsmask & ~rnp->qsmaskinitnext;
		rnp->rcu_gp_init_mask = mask;
		if ((mask || rnp->wait_blkd_tasks) && rcu_is_leaf_node(rnp))
			rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);  // offline CPUs owe nothing
		else
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
		rcu_gp_yield();
	}
	return true;
}

/* Applies pred to every CPU still owed, reporting those it finds quiescent. */
static void force_qs_rnp(int (*f)(struct rcu_data *rdp))
{
	unsigned long flags;
	struct rcu_node *rnp;

	rcu_state.cbovld = rcu_state.cbovldnext;
	rcu_state.cbovldnext = false;
	rcu_for_each_leaf_node(rnp) {
		unsigned long mask = 0;
		cond_resched();
		raw_spin_lock_irqsave(&rnp->lock, flags);
		rcu_state.cbovldnext |= !!rnp->cbovldmask;
		if (rnp->qsmask == 0) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			continue;
		}
		int cpu;
		for_each_leaf_node_cpu_mask(rnp, cpu, rnp->qsmask) {
			struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
			if (f(rdp)) {
				mask |= rdp->grpmask;
				rcu_disable_urgency_upon_qs(rdp);
			}
		}
		if (mask)
			rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		else
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
	}
}

static void rcu_gp_fqs(bool first_time)
{
	struct rcu_node *rnp = rcu_get_root();

	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	WRITE_ONCE(rcu_state.n_force_qs, rcu_state.n_force_qs + 1);
	force_qs_rnp(first_time ? dyntick_save_progress_counter : rcu_implicit_dynticks_qs);
	if (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS) {
		raw_spin_lock_irq(&rnp->lock);
		WRITE_ONCE(rcu_state.gp_flags, READ_ONCE(rcu_state.gp_flags) & ~RCU_GP_FLAG_FQS);
		raw_spin_unlock_irq(&rnp->lock);
	}
}

static void rcu_gp_fqs_loop(void)
{
	bool first_gp_fqs = true;
	unsigned long j = READ_ONCE(jiffies_till_first_fqs);
	int gf = rcu_state.cbovld ? RCU_GP_FLAG_OVLD : 0;
	bool keep_timing = false;
	struct rcu_node *rnp = rcu_get_root();

	for (;;) {
		if (!keep_timing) {
			WRITE_ONCE(rcu_state.jiffies_force_qs, jiffies + j);
			WRITE_ONCE(rcu_state.jiffies_kick_kthreads, jiffies + (j ? 3 * j : 2));
		}
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_FQS);
		if (j)
			gp_wait_event([&] {
				if (gf & RCU_GP_FLAG_OVLD)
					return true;
				gf = READ_ONCE(rcu_state.gp_flags);
				return (gf & RCU_GP_FLAG_FQS) || !racy_read(rnp->qsmask);
			}, static_cast<long>(j));
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_DOING_FQS);
		// The last report also sets RCU_GP_FLAG_FQS and wakes us: a stale mask costs one more pass.
		if (!racy_read(rnp->qsmask))
			break;
		if (!time_before(jiffies, READ_ONCE(rcu_state.jiffies_force_qs)) ||
		    (gf & (RCU_GP_FLAG_FQS | RCU_GP_FLAG_OVLD))) {
			rcu_gp_fqs(first_gp_fqs);
			gf = 0;
			if (first_gp_fqs) {
				first_gp_fqs = false;
				gf = rcu_state.cbovld ? RCU_GP_FLAG_OVLD : 0;
			}
			rcu_gp_yield();
			keep_timing = false;
			j = READ_ONCE(jiffies_till_next_fqs);
		} else {
			// Woken early: keep the forcing time already set.
			rcu_gp_yield();
			WARN_ON(signal_pending(current));
			keep_timing = true;
			unsigned long now = jiffies;
			unsigned long due = READ_ONCE(rcu_state.jiffies_force_qs);
			j = time_after(now, due) ? 1 : due - now;
			gf = 0;
		}
	}
}

/* Ends the grace period in every node, then asks for the next one if needed. */
static void rcu_gp_cleanup(void)
{
	bool needgp = false;
	struct rcu_node *rnp = rcu_get_root();

	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	raw_spin_lock_irq(&rnp->lock);
	rcu_state.gp_end = jiffies;
	unsigned long gp_duration = rcu_state.gp_end - rcu_state.gp_start;
	if (gp_duration > rcu_state.gp_max)
		rcu_state.gp_max = gp_duration;
	raw_spin_unlock_irq(&rnp->lock);

	WARN_ON_ONCE(!rcu_seq_state(rcu_state.gp_seq));
	unsigned long new_gp_seq = rcu_seq_endval(&rcu_state.gp_seq);
	rcu_for_each_node_breadth_first(rnp) {
		raw_spin_lock_irq(&rnp->lock);
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->gp_seq, new_gp_seq);
		struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
		if (rnp == rdp->mynode)
			needgp = __note_gp_changes(rnp, rdp) || needgp;
		if (ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed))
			needgp = true;
		else
			WRITE_ONCE(rnp->gp_seq_needed, rnp->gp_seq);
		if (rcu_is_leaf_node(rnp)) {
			int cpu;
			for_each_leaf_node_cpu_mask(rnp, cpu, rnp->cbovldmask)
				check_cb_ovld_locked(&per_cpu(rcu_data, cpu), rnp);
		}
		raw_spin_unlock_irq(&rnp->lock);
		// Offloaded callbacks wait on this queue (no CPU is offloaded yet).
		swake_up_all(&rnp->nocb_gp_wq[rcu_seq_ctr(new_gp_seq) & 0x1]);
		rcu_gp_yield();
		rcu_gp_slow(gp_cleanup_delay);
	}

	rnp = rcu_get_root();
	raw_spin_lock_irq(&rnp->lock);
	rcu_seq_end(&rcu_state.gp_seq);
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_IDLE);
	if (!needgp && ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed))
		needgp = true;
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	bool offloaded = rcu_rdp_is_offloaded(rdp);
	bool requested = false;
	if (!offloaded)
		requested = rcu_accelerate_cbs(rnp, rdp);
	if (needgp && (offloaded || !requested)) {
		WRITE_ONCE(rcu_state.gp_flags, RCU_GP_FLAG_INIT);
		WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	} else {
		WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags & RCU_GP_FLAG_INIT);
	}
	raw_spin_unlock_irq(&rnp->lock);
}

extern "C" int rcu_gp_kthread(void *)
{
	// Grace-period work stays off the CPUs set apart for isolated workloads.
	housekeeping_affine(current, HK_FLAG_RCU);
	for (;;) {
		for (;;) {
			WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_GPS);
			gp_wait_event([] { return !!(READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_INIT); },
				      MAX_SCHEDULE_TIMEOUT);
			WRITE_ONCE(rcu_state.gp_state, RCU_GP_DONE_GPS);
			if (rcu_gp_init())
				break;
			rcu_gp_yield();
			WARN_ON(signal_pending(current));
		}
		rcu_gp_fqs_loop();
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANUP);
		rcu_gp_cleanup();
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANED);
	}
	return 0;
}

/* ------------------------------------------------- reporting up the tree */

extern "C" void rcu_report_qs_rnp(unsigned long mask, struct rcu_node *rnp, unsigned long gps,
				  unsigned long flags)
{
	struct rcu_node *rnp_c = nullptr;

	for (;;) {
		if ((!(rnp->qsmask & mask) && mask) || rnp->gp_seq != gps) {
			// Already reported, or for another grace period.
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			return;
		}
		// The child we climbed from has reported: its mask stays 0 until the next grace period.
		WARN_ON_ONCE(rnp_c && racy_read(rnp_c->qsmask));
		WRITE_ONCE(rnp->qsmask, rnp->qsmask & ~mask);
		if (rnp->qsmask) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			return;
		}
		rnp->completedqs = rnp->gp_seq;
		mask = rnp->grpmask;
		if (!rnp->parent)
			break;
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		rnp_c = rnp;
		rnp = rnp->parent;
		raw_spin_lock_irqsave(&rnp->lock, flags);
	}

	// The root has every quiescent state: the thread ends the grace period.
	WARN_ON_ONCE(!rcu_gp_in_progress());
	WRITE_ONCE(rcu_state.gp_flags, READ_ONCE(rcu_state.gp_flags) | RCU_GP_FLAG_FQS);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	rcu_gp_kthread_wake();
}

extern "C" void rcu_cleanup_dead_rnp(struct rcu_node *rnp_leaf)
{
	if (WARN_ON_ONCE(rnp_leaf->qsmaskinit))
		return;
	unsigned long mask = rnp_leaf->grpmask;
	for (struct rcu_node *rnp = rnp_leaf->parent; rnp; rnp = rnp->parent) {
		raw_spin_lock(&rnp->lock);
		rnp->qsmaskinit &= ~mask;
		WARN_ON_ONCE(rnp->qsmask);
		if (rnp->qsmaskinit) {
			raw_spin_unlock(&rnp->lock);
			return;
		}
		raw_spin_unlock(&rnp->lock);
		mask = rnp->grpmask;
	}
}

/*
 * Climbs the fqslock funnel from this CPU's leaf, holding one fqslock at
 * a time: true with the root's held, false as soon as another caller is
 * ahead or a forcing scan is asked for already.
 */
static bool rcu_fqs_funnel(void) __cond_acquires(true, rcu_get_root()->fqslock)
	__no_lock_check("hand over hand: each fqslock is released under the name of the node below")
{
	struct rcu_node *rnp_old = nullptr;
	struct rcu_node *rnp = this_cpu_ptr(&rcu_data)->mynode;

	for (; rnp; rnp = rnp->parent) {
		bool ret = (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS) ||
			   !raw_spin_trylock(&rnp->fqslock);
		if (rnp_old)
			raw_spin_unlock(&rnp_old->fqslock);
		if (ret)
			return false;
		rnp_old = rnp;
	}
	return true;
}

/* Asks the grace-period thread for a forcing scan now; the fqslock funnel keeps it to one caller. */
extern "C" void rcu_force_quiescent_state(void)
{
	unsigned long flags;

	if (!rcu_fqs_funnel())
		return;
	raw_spin_lock_irqsave(&rcu_get_root()->lock, flags);
	raw_spin_unlock(&rcu_get_root()->fqslock);
	if (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS) {
		raw_spin_unlock_irqrestore(&rcu_get_root()->lock, flags);
		return;
	}
	WRITE_ONCE(rcu_state.gp_flags, READ_ONCE(rcu_state.gp_flags) | RCU_GP_FLAG_FQS);
	raw_spin_unlock_irqrestore(&rcu_get_root()->lock, flags);
	rcu_gp_kthread_wake();
}

/* ------------------------------------------------------------- queries */

extern "C" unsigned long rcu_get_gp_seq(void)
{
	return READ_ONCE(rcu_state.gp_seq);
}

extern "C" unsigned long rcu_exp_batches_completed(void)
{
	return rcu_state.expedited_sequence;
}

extern "C" void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gp_seq)
{
	if (test_type != 0)
		return;
	*flags = READ_ONCE(rcu_state.gp_flags);
	*gp_seq = rcu_seq_current(&rcu_state.gp_seq);
}

extern "C" void rcu_gp_set_torture_wait(int)
{
}

extern "C" int rcu_get_gp_kthreads_prio(void)
{
	return kthread_prio;
}
