/*
 * RCU's place in the life of the machine: the boot set-up and its
 * announcements, the scheduler phases it follows, a CPU joining the
 * tree, a CPU leaving it with its callbacks handed to a survivor, and
 * the start of the grace-period thread.
 * PENDING(pm): the power-management hook.
 * PENDING(rcu-stall): the panic hook that silences stall warnings.
 * PENDING(tty): the sysrq key that shows RCU's state.
 */
#include "tree.h"
#include <tovek/err.h>
#include <tovek/init.h>
#include <tovek/jiffies.h>
#include <tovek/kernel.h>
#include <tovek/kthread.h>
#include <tovek/panic.h>
#include <tovek/printk.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/softirq.h>
#include <asm/irqflags.h>

#define pr_fmt_rcu "rcu: "

extern "C" {
int rcu_scheduler_active;
int rcu_scheduler_fully_active;
}

/* ----------------------------------------------------- CPUs joining */

extern "C" int rcutree_prepare_cpu(unsigned int cpu)
{
	unsigned long flags;
	struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
	struct rcu_node *rnp = rcu_get_root();

	raw_spin_lock_irqsave(&rnp->lock, flags);
	rdp->qlen_last_fqs_check = 0;
	rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
	rdp->blimit = blimit;
	rdp->dynticks_nesting = 1;
	raw_spin_unlock(&rnp->lock);

	if (!rcu_segcblist_is_enabled(&rdp->cblist))
		rcu_segcblist_init(&rdp->cblist);

	rnp = rdp->mynode;
	raw_spin_lock(&rnp->lock);
	rdp->beenonline = true;
	rdp->gp_seq = rnp->gp_seq;
	rdp->gp_seq_needed = rnp->gp_seq;
	rdp->cpu_no_qs.b.norm = true;
	rdp->core_needs_qs = false;
	rdp->rcu_iw_pending = false;
	rdp->rcu_iw_gp_seq = rdp->gp_seq - 1;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	// PENDING(rcu-nocb): the CPU's no-CB threads (offloaded callbacks).
	WRITE_ONCE(rcu_state.n_online_cpus, rcu_state.n_online_cpus + 1);
	return 0;
}

extern "C" void rcu_cpu_starting(unsigned int cpu)
{
	unsigned long flags;
	struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
	struct rcu_node *rnp = rdp->mynode;

	if (rdp->cpu_started)
		return;
	rdp->cpu_started = true;

	unsigned long mask = rdp->grpmask;
	WRITE_ONCE(rnp->ofl_seq, rnp->ofl_seq + 1);
	WARN_ON_ONCE(!(rnp->ofl_seq & 0x1));
	smp_mb();
	raw_spin_lock_irqsave(&rnp->lock, flags);
	WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext | mask);
	bool newcpu = !(rnp->expmaskinitnext & mask);
	rnp->expmaskinitnext |= mask;
	smp_store_release(&rcu_state.ncpus, rcu_state.ncpus + (newcpu ? 1 : 0));
	rcu_gpnum_ovf(rnp, rdp);
	rdp->rcu_onl_gp_seq = READ_ONCE(rcu_state.gp_seq);
	rdp->rcu_onl_gp_flags = READ_ONCE(rcu_state.gp_flags);
	if (WARN_ON_ONCE(rnp->qsmask & mask)) {
		// The running grace period already waits for this CPU: it is quiescent.
		rcu_disable_urgency_upon_qs(rdp);
		rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
	} else {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
	}
	smp_mb();
	WRITE_ONCE(rnp->ofl_seq, rnp->ofl_seq + 1);
	WARN_ON_ONCE(rnp->ofl_seq & 0x1);
	smp_mb();
}

extern "C" int rcutree_online_cpu(unsigned int cpu)
{
	unsigned long flags;
	struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
	struct rcu_node *rnp = rdp->mynode;

	raw_spin_lock_irqsave(&rnp->lock, flags);
	rnp->ffmask |= rdp->grpmask;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	// PENDING(rcu-exp): asking the CPU for an expedited quiescent state it owes.
	// PENDING(context-tracking): clearing its RCU tick dependency (full
	// dynticks).
	return 0;
}

/* ----------------------------------------------------- CPUs leaving */

extern "C" int rcutree_offline_cpu(unsigned int cpu)
{
	unsigned long flags;
	struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
	struct rcu_node *rnp = rdp->mynode;

	raw_spin_lock_irqsave(&rnp->lock, flags);
	rnp->ffmask &= ~rdp->grpmask;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	return 0;
}

extern "C" int rcutree_dying_cpu(unsigned int)
{
	// PENDING(trace): the dying CPU's grace-period trace event (tracing).
	return 0;
}

/*
 * The dying CPU leaves the tree: grace periods stop waiting for it, and
 * one that waits already takes it as quiescent.
 */
extern "C" void rcu_report_dead(unsigned int cpu)
{
	unsigned long flags;
	struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
	struct rcu_node *rnp = rdp->mynode;
	unsigned long mask = rdp->grpmask;

	WRITE_ONCE(rnp->ofl_seq, rnp->ofl_seq + 1);
	smp_mb();
	raw_spin_lock_irqsave(&rnp->lock, flags);
	rdp->rcu_ofl_gp_seq = READ_ONCE(rcu_state.gp_seq);
	rdp->rcu_ofl_gp_flags = READ_ONCE(rcu_state.gp_flags);
	if (rnp->qsmask & mask) {
		rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		raw_spin_lock_irqsave(&rnp->lock, flags);
	}
	WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext & ~mask);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	smp_mb();
	WRITE_ONCE(rnp->ofl_seq, rnp->ofl_seq + 1);
	rdp->cpu_started = false;
}

/*
 * On the control CPU once the dead CPU is gone: its callbacks join this
 * CPU's list, so that they still run after their grace periods.
 */
extern "C" void rcutree_migrate_callbacks(unsigned int cpu)
{
	unsigned long flags;
	struct rcu_data *rdp = &per_cpu(rcu_data, cpu);

	if (rcu_segcblist_is_offloaded(&rdp->cblist) || rcu_segcblist_empty(&rdp->cblist))
		return;
	local_irq_save(flags);
	struct rcu_data *my_rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *my_rnp = my_rdp->mynode;
	// PENDING(rcu-nocb): the no-CB lock and bypass flush of an offloaded list (offloaded callbacks).
	raw_spin_lock(&my_rnp->lock);
	// Both lists are numbered against this leaf before they are merged.
	bool needwake = rcu_advance_cbs(my_rnp, rdp) || rcu_advance_cbs(my_rnp, my_rdp);
	rcu_segcblist_merge(&my_rdp->cblist, &rdp->cblist);
	needwake = rcu_advance_cbs(my_rnp, my_rdp) || needwake;
	rcu_segcblist_disable(&rdp->cblist);
	WARN_ON_ONCE(rcu_segcblist_empty(&my_rdp->cblist) != !rcu_segcblist_n_cbs(&my_rdp->cblist));
	raw_spin_unlock_irqrestore(&my_rnp->lock, flags);
	if (needwake)
		rcu_gp_kthread_wake();
	WARN_ONCE(rcu_segcblist_n_cbs(&rdp->cblist) != 0 || !rcu_segcblist_empty(&rdp->cblist),
		  "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, 1stCB=%p\n", cpu,
		  static_cast<unsigned long>(rcu_segcblist_n_cbs(&rdp->cblist)),
		  static_cast<void *>(rcu_segcblist_first_cb(&rdp->cblist)));
}

extern "C" int rcutree_dead_cpu(unsigned int)
{
	WRITE_ONCE(rcu_state.n_online_cpus, rcu_state.n_online_cpus - 1);
	return 0;
}

/* ------------------------------------------------------------- boot */

static void __init rcu_bootup_announce_oddness(void)
{
	if (rcu_fanout_exact)
		pr_info(pr_fmt_rcu "\tHierarchical RCU autobalancing is disabled.\n");
	if (rcu_fanout_leaf != RCU_FANOUT_LEAF)
		pr_info(pr_fmt_rcu "\tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
	if (nr_cpu_ids != NR_CPUS)
		pr_info(pr_fmt_rcu "\tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%u.\n", NR_CPUS,
			nr_cpu_ids);
	if (blimit != 10)
		pr_info(pr_fmt_rcu "\tBoot-time adjustment of callback invocation limit to %ld.\n", blimit);
	if (qhimark != 10000)
		pr_info(pr_fmt_rcu "\tBoot-time adjustment of callback high-water mark to %ld.\n", qhimark);
	if (qlowmark != 100)
		pr_info(pr_fmt_rcu "\tBoot-time adjustment of callback low-water mark to %ld.\n", qlowmark);
	if (qovld != 20000)
		pr_info(pr_fmt_rcu "\tBoot-time adjustment of callback overload level to %ld.\n", qovld);
	if (jiffies_till_first_fqs != ~0UL)
		pr_info(pr_fmt_rcu "\tBoot-time adjustment of first FQS scan delay to %ld jiffies.\n",
			static_cast<long>(jiffies_till_first_fqs));
	if (jiffies_till_next_fqs != ~0UL)
		pr_info(pr_fmt_rcu "\tBoot-time adjustment of subsequent FQS scan delay to %ld jiffies.\n",
			static_cast<long>(jiffies_till_next_fqs));
	if (jiffies_till_sched_qs != ~0UL)
		pr_info(pr_fmt_rcu "\tBoot-time adjustment of scheduler-enlistment delay to %ld jiffies.\n",
			static_cast<long>(jiffies_till_sched_qs));
	// PENDING(rcu-stall): "Kick kthreads" (stall warnings: rcu_kick_kthreads).
	if (gp_preinit_delay)
		pr_info(pr_fmt_rcu "\tRCU debug GP pre-init slowdown %d jiffies.\n", gp_preinit_delay);
	if (gp_init_delay)
		pr_info(pr_fmt_rcu "\tRCU debug GP init slowdown %d jiffies.\n", gp_init_delay);
	// PENDING(rcu-nocb): "RCU_SOFTIRQ processing moved to rcuc kthreads." once the
	// rcuc threads exist; until then use_softirq=0 still runs the core in
	// the soft interrupt, and saying otherwise would be false.
}

extern "C" int rcu_expedited, rcu_normal, rcu_normal_after_boot;

static void __init rcupdate_announce_bootup_oddness(void)
{
	if (rcu_normal)
		pr_info("\tNo expedited grace period (rcu_normal).\n");
	else if (rcu_normal_after_boot)
		pr_info("\tNo expedited grace period (rcu_normal_after_boot).\n");
	else if (rcu_expedited)
		pr_info("\tAll grace periods are expedited (rcu_expedited).\n");
	if (rcu_cpu_stall_timeout != 60)
		pr_info("\tRCU CPU stall warnings timeout set to %d (rcu_cpu_stall_timeout).\n",
			rcu_cpu_stall_timeout);
	// PENDING(rcu-stall): the stall-suppression line (stall warnings).
	// PENDING(rcu-tasks): the Tasks RCU lines: the Tasks RCU variants are
	// not built, so they are not announced as enabled.
}

static void __init rcu_dump_rcu_node_tree(void)
{
	int level = 0;
	struct rcu_node *rnp;

	pr_info(pr_fmt_rcu "rcu_node tree layout dump\n");
	pr_info(pr_fmt_rcu " ");
	rcu_for_each_node_breadth_first(rnp) {
		if (rnp->level != level) {
			pr_cont("\n");
			pr_info(pr_fmt_rcu " ");
			level = rnp->level;
		}
		pr_cont("%d:%d ^%d  ", rnp->grplo, rnp->grphi, rnp->grpnum);
	}
	pr_cont("\n");
}

extern "C" void __init rcu_init(void)
{
	// PENDING(kfree-rcu): the kfree_rcu batching set-up and its shrinker (kfree_rcu batching).
	pr_info(pr_fmt_rcu "Hierarchical RCU implementation.\n");
	rcu_bootup_announce_oddness();
	rcupdate_announce_bootup_oddness();

	rcu_init_geometry();
	rcu_init_one();
	int cpu;
	for_each_possible_cpu(cpu) {
		struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
		WARN_ON_ONCE(rdp->dynticks_nesting != 1);
		WARN_ON_ONCE(!(atomic_read(&rdp->dynticks) & RCU_DYNTICKS_IDX));
		rdp->rcu_ofl_gp_seq = rcu_state.gp_seq;
		rdp->rcu_ofl_gp_flags = RCU_GP_CLEANED;
		rdp->rcu_onl_gp_seq = rcu_state.gp_seq;
		rdp->rcu_onl_gp_flags = RCU_GP_CLEANED;
		rdp->cpu = cpu;
		// PENDING(rcu-nocb): the no-CB wait queues, locks and bypass list (offloaded callbacks).
	}
	if (dump_tree)
		rcu_dump_rcu_node_tree();

	// PENDING(rcu-nocb): the per-CPU "rcuc" threads when use_softirq is off; the
	// soft interrupt runs the core until they exist.
	open_softirq(RCU_SOFTIRQ, rcu_core_si);
	// PENDING(pm): the power-management notifier (power management).

	cpu = static_cast<int>(smp_processor_id());
	rcutree_prepare_cpu(static_cast<unsigned int>(cpu));
	rcu_cpu_starting(static_cast<unsigned int>(cpu));
	rcutree_online_cpu(static_cast<unsigned int>(cpu));

	// PENDING(rcu-exp): the "rcu_gp" and "rcu_par_gp" workqueues; only
	// expedited grace periods and SRCU, not built yet, queue work there.
	// PENDING(srcu): SRCU's work goes on "rcu_gp" too.
	qovld_calc = qovld < 0 ? 2 * qhimark : qovld;
}

/* PENDING(rcu-nocb): the no-CB CPU set-up (offloaded callbacks); no CPU is offloaded. */
extern "C" void __init rcu_init_nohz(void)
{
}

extern "C" void rcu_scheduler_starting(void)
{
	WARN_ON(cpumask_weight(cpu_online_mask) != 1);
	WARN_ON(nr_context_switches() > 0);
	rcu_test_sync_prims();
	rcu_scheduler_active = RCU_SCHEDULER_INIT;
	rcu_test_sync_prims();
}

/* ------------------------------------------------ the grace-period thread */

/*
 * Without the thread no grace period could ever end: every
 * synchronize_rcu and rcu_barrier would wait for ever and every
 * callback's memory would leak. Stop the boot here, saying why.
 */
extern "C" void rcu_publish_gp_kthread(struct task_struct *t)
{
	unsigned long flags;

	if (IS_ERR_OR_NULL(t))
		panic("%s: Could not start grace-period kthread \"%s\" (error %ld): grace periods could never end",
		      "rcu_spawn_gp_kthread", rcu_state.name, t ? PTR_ERR(t) : 0L);
	// PENDING(sched-rt): SCHED_FIFO at kthread_prio for a non-zero priority
	// (real-time scheduling class).
	struct rcu_node *rnp = rcu_get_root();
	raw_spin_lock_irqsave(&rnp->lock, flags);
	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	smp_store_release(&rcu_state.gp_kthread, t);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	wake_up_process(t);
}

/* Early initcall: grace periods asked for so far start once the thread first looks. */
extern "C" int __init rcu_spawn_gp_kthread(void)
{
	if (kthread_prio < 0 || kthread_prio > 99) {
		int limited = kthread_prio < 0 ? 0 : 99;
		pr_alert(pr_fmt_rcu "%s(): Limited prio to %d from %d\n", "rcu_spawn_gp_kthread", limited,
			 kthread_prio);
		kthread_prio = limited;
	}
	rcu_scheduler_fully_active = 1;
	rcu_publish_gp_kthread(kthread_create(rcu_gp_kthread, nullptr, "%s", rcu_state.name));
	// PENDING(rcu-nocb): the no-CB threads of the online CPUs (offloaded
	// callbacks) and the per-CPU "rcuc" threads when use_softirq is off.
	return 0;
}
early_initcall(rcu_spawn_gp_kthread);
