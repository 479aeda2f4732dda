/*
 * Quiescent states: a CPU reports one at a context switch, a voluntary
 * rescheduling point, the end of soft-interrupt work or a tick that
 * interrupted idle or user mode; idle and user mode are extended
 * quiescent states that the dynticks counter lets the grace-period
 * thread see from afar. A CPU that stays in the kernel too long is
 * urged, then made to pass a momentary extended quiescent state.
 */
#include "tree.h"
#include <tovek/hardirq.h>
#include <tovek/jiffies.h>
#include <tovek/ktime.h>
#include <tovek/kernel_stat.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <asm/irqflags.h>

#define pr_fmt_rcu "rcu: "

extern "C" {
/* Every CPU starts in the kernel, watched by RCU. */
__section(PER_CPU_SECTION) struct rcu_data rcu_data = {
	.dynticks_nesting = 1,
	.dynticks_nmi_nesting = DYNTICK_IRQ_NONIDLE,
	.dynticks = ATOMIC_INIT(RCU_DYNTICKS_IDX),
};
}

/* -------------------------------------------------------- the counter */

static void rcu_dynticks_eqs_enter(void)
{
	// Fully ordered: everything before is seen before the CPU looks idle.
	atomic_add_return(RCU_DYNTICKS_IDX, &this_cpu_ptr(&rcu_data)->dynticks);
}

static void rcu_dynticks_eqs_exit(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	int seq = atomic_add_return(RCU_DYNTICKS_IDX, &rdp->dynticks);
	if (seq & RCU_DYNTICK_CTRL_MASK) {
		atomic_andnot(RCU_DYNTICK_CTRL_MASK, &rdp->dynticks);
		smp_mb__after_atomic();
	}
}

static bool rcu_dynticks_curr_cpu_in_eqs(void)
{
	return !(atomic_read(&this_cpu_ptr(&rcu_data)->dynticks) & RCU_DYNTICKS_IDX);
}

static bool rcu_dynticks_in_eqs(int snap)
{
	return !(snap & RCU_DYNTICKS_IDX);
}

extern "C" int rcu_dynticks_snap(struct rcu_data *rdp)
{
	int snap = atomic_add_return(0, &rdp->dynticks);
	return snap & ~RCU_DYNTICK_CTRL_MASK;
}

extern "C" bool rcu_is_idle_cpu(int cpu)
{
	return rcu_dynticks_in_eqs(rcu_dynticks_snap(&per_cpu(rcu_data, cpu)));
}

extern "C" bool rcu_dynticks_zero_in_eqs(int cpu, int *vp)
{
	struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
	int snap = atomic_read(&rdp->dynticks) & ~RCU_DYNTICK_CTRL_MASK;
	smp_rmb();
	if (!rcu_dynticks_in_eqs(snap) || READ_ONCE(*vp))
		return false;
	smp_rmb();
	return snap == (atomic_read(&rdp->dynticks) & ~RCU_DYNTICK_CTRL_MASK);
}

extern "C" bool rcu_eqs_special_set(int cpu)
{
	struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
	int old = atomic_read(&rdp->dynticks);
	do {
		if (old & RCU_DYNTICKS_IDX)
			return false;
	} while (!atomic_try_cmpxchg(&rdp->dynticks, &old, old | RCU_DYNTICK_CTRL_MASK));
	return true;
}

extern "C" void rcu_momentary_dyntick_idle(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	WRITE_ONCE(rdp->rcu_need_heavy_qs, false);
	int special = atomic_add_return(2 * RCU_DYNTICKS_IDX, &rdp->dynticks);
	WARN_ON_ONCE(!(special & RCU_DYNTICKS_IDX));
}

extern "C" bool __rcu_is_watching(void)
{
	return !rcu_dynticks_curr_cpu_in_eqs();
}

extern "C" bool rcu_is_watching(void)
{
	return __rcu_is_watching();
}

/*
 * The interrupt that called this is the only hard interrupt on the CPU
 * and the process level was idle. The entry code and irq_enter may both
 * have counted this interrupt, so its nesting is read from the
 * preemption count instead.
 */
extern "C" int rcu_is_cpu_rrupt_from_idle(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	if (in_nmi() || hardirq_count() > HARDIRQ_OFFSET)
		return false;
	return READ_ONCE(rdp->dynticks_nesting) == 0 && READ_ONCE(rdp->dynticks_nmi_nesting) > 0;
}

/* --------------------------------------------- extended quiescent states */

static void rcu_eqs_enter(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);

	WARN_ON_ONCE(rdp->dynticks_nmi_nesting != DYNTICK_IRQ_NONIDLE);
	WRITE_ONCE(rdp->dynticks_nmi_nesting, 0);
	if (rdp->dynticks_nesting != 1) {
		WRITE_ONCE(rdp->dynticks_nesting, rdp->dynticks_nesting - 1);
		return;
	}
	WRITE_ONCE(rdp->dynticks_nesting, 0);
	rcu_dynticks_eqs_enter();
}

static void rcu_eqs_exit(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);

	if (rdp->dynticks_nesting) {
		WRITE_ONCE(rdp->dynticks_nesting, rdp->dynticks_nesting + 1);
		return;
	}
	rcu_dynticks_eqs_exit();
	WRITE_ONCE(rdp->dynticks_nesting, 1);
	WARN_ON_ONCE(rdp->dynticks_nmi_nesting);
	WRITE_ONCE(rdp->dynticks_nmi_nesting, DYNTICK_IRQ_NONIDLE);
}

extern "C" void rcu_idle_enter(void)
{
	rcu_eqs_enter();
}

extern "C" void rcu_idle_exit(void)
{
	unsigned long flags;
	local_irq_save(flags);
	rcu_eqs_exit();
	local_irq_restore(flags);
}

/* PENDING(rcu-nocb): the no-CB deferred wake-up and late_wakeup_work (offloaded callbacks). */
extern "C" void rcu_user_enter(void)
{
	rcu_eqs_enter();
}

extern "C" void rcu_user_exit(void)
{
	rcu_eqs_exit();
}

extern "C" void rcu_nmi_enter(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	long incby = 2;

	WARN_ON_ONCE(rdp->dynticks_nmi_nesting < 0);
	if (rcu_dynticks_curr_cpu_in_eqs()) {
		rcu_dynticks_eqs_exit();
		incby = 1;
	} else if (!in_nmi()) {
		__rcu_irq_enter_check_tick();
	}
	WRITE_ONCE(rdp->dynticks_nmi_nesting, rdp->dynticks_nmi_nesting + incby);
	barrier();
}

extern "C" void rcu_nmi_exit(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);

	WARN_ON_ONCE(rdp->dynticks_nmi_nesting <= 0);
	WARN_ON_ONCE(rcu_dynticks_curr_cpu_in_eqs());
	if (rdp->dynticks_nmi_nesting != 1) {
		WRITE_ONCE(rdp->dynticks_nmi_nesting, rdp->dynticks_nmi_nesting - 2);
		return;
	}
	WRITE_ONCE(rdp->dynticks_nmi_nesting, 0);
	rcu_dynticks_eqs_enter();
}

extern "C" void rcu_irq_enter(void)
{
	rcu_nmi_enter();
}

extern "C" void rcu_irq_exit(void)
{
	rcu_nmi_exit();
}

extern "C" void rcu_irq_enter_irqson(void)
{
	unsigned long flags;
	local_irq_save(flags);
	rcu_irq_enter();
	local_irq_restore(flags);
}

extern "C" void rcu_irq_exit_irqson(void)
{
	unsigned long flags;
	local_irq_save(flags);
	rcu_irq_exit();
	local_irq_restore(flags);
}

/* Only full dynamic-tick CPUs need their tick forced on, and there are none. */
extern "C" void __rcu_irq_enter_check_tick(void)
{
	// PENDING(context-tracking): forcing the tick of a full-dynticks CPU
	// RCU waits for (tick_nohz_dep_set_cpu with the RCU bit).
}

/* ------------------------------------------------ direct quiescent states */

extern "C" void rcu_qs(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	if (!READ_ONCE(rdp->cpu_no_qs.s))
		return;
	WRITE_ONCE(rdp->cpu_no_qs.b.norm, false);
	if (READ_ONCE(rdp->cpu_no_qs.b.exp)) {
		// PENDING(rcu-exp): reporting to the expedited grace period (expedited RCU);
		// none is ever started, so none waits for this CPU.
		WRITE_ONCE(rdp->cpu_no_qs.b.exp, false);
		rdp->exp_deferred_qs = false;
	}
}

/*
 * PENDING(trace): the rcu_utilization trace events.
 * PENDING(rcu-tasks): the Tasks Trace quiescent state.
 */
extern "C" void rcu_note_context_switch(bool)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	rcu_qs();
	if (smp_load_acquire(&rdp->rcu_urgent_qs)) {
		WRITE_ONCE(rdp->rcu_urgent_qs, false);
		if (READ_ONCE(rdp->rcu_need_heavy_qs))
			rcu_momentary_dyntick_idle();
	}
}

extern "C" void rcu_all_qs(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	if (!READ_ONCE(rdp->rcu_urgent_qs))
		return;
	if (!smp_load_acquire(&rdp->rcu_urgent_qs))
		return;
	WRITE_ONCE(rdp->rcu_urgent_qs, false);
	if (READ_ONCE(rdp->rcu_need_heavy_qs)) {
		unsigned long flags;
		local_irq_save(flags);
		rcu_momentary_dyntick_idle();
		local_irq_restore(flags);
	}
	rcu_qs();
}

extern "C" void rcu_softirq_qs(void)
{
	rcu_qs();
}

extern "C" void rcu_request_urgent_qs_task(struct task_struct *t)
{
	int cpu = static_cast<int>(task_cpu(t));
	if (!task_curr(t))
		return;
	smp_store_release(&per_cpu(rcu_data, cpu).rcu_urgent_qs, true);
}

/* Never called: readers of this flavour report nothing when they end. */
extern "C" void rcu_read_unlock_strict(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	if (irqs_disabled() || preempt_count() || !READ_ONCE(rcu_state.gp_kthread))
		return;
	rcu_report_qs_rdp(rdp);
}

/* ---------------------------------------------------------- the tick */

/* Is there anything for the RCU core to do on this CPU? */
static bool rcu_pending(int user)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rdp->mynode;

	// PENDING(rcu-stall): stall checks and the no-CB deferred wake-up (stall
	// warnings, offloaded callbacks).
	// PENDING(context-tracking): the full-dynticks exception, for a CPU
	// whose user-mode time context tracking reports.
	(void)user;
	if (rdp->core_needs_qs && !rdp->cpu_no_qs.b.norm && rcu_gp_in_progress())
		return true;
	if (!rcu_rdp_is_offloaded(rdp) && rcu_segcblist_ready_cbs(&rdp->cblist))
		return true;
	if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->cblist) &&
	    !rcu_rdp_is_offloaded(rdp) && !rcu_segcblist_restempty(&rdp->cblist, RCU_WAIT_TAIL))
		return true;
	if (rcu_seq_current(&rnp->gp_seq) != rdp->gp_seq || unlikely(READ_ONCE(rdp->gpwrap)))
		return true;
	return false;
}

extern "C" void rcu_sched_clock_irq(int user)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	bool from_idle = rcu_is_cpu_rrupt_from_idle();

	rdp->ticks_this_gp++;
	if (smp_load_acquire(&rdp->rcu_urgent_qs)) {
		// A CPU that never reaches a rescheduling point is made to.
		if (!user && !from_idle)
			resched_cpu(smp_processor_id());
		WRITE_ONCE(rdp->rcu_urgent_qs, false);
	}
	if (user || from_idle)
		rcu_qs();
	if (rcu_pending(user))
		invoke_rcu_core();
}

extern "C" bool rcu_needs_cpu(u64, u64 *nextevt)
{
	*nextevt = KTIME_MAX;
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	return !rcu_segcblist_empty(&rdp->cblist) && !rcu_rdp_is_offloaded(rdp);
}

/* ------------------------------------------------ reporting to the tree */

extern "C" void rcu_disable_urgency_upon_qs(struct rcu_data *rdp)
{
	WRITE_ONCE(rdp->rcu_urgent_qs, false);
	WRITE_ONCE(rdp->rcu_need_heavy_qs, false);
	// PENDING(context-tracking): dropping a forced tick of a full-dynticks CPU.
}

extern "C" void rcu_report_qs_rdp(struct rcu_data *rdp)
{
	unsigned long flags;
	struct rcu_node *rnp = rdp->mynode;

	WARN_ON_ONCE(rdp->cpu != smp_processor_id());
	raw_spin_lock_irqsave(&rnp->lock, flags);
	if (rdp->cpu_no_qs.b.norm || rdp->gp_seq != rnp->gp_seq || rdp->gpwrap) {
		// The quiescent state belongs to an earlier grace period: ask for a fresh one.
		rdp->cpu_no_qs.b.norm = true;
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	unsigned long mask = rdp->grpmask;
	rdp->core_needs_qs = false;
	if (!(rnp->qsmask & mask)) {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	bool needwake = false;
	if (!rcu_rdp_is_offloaded(rdp))
		needwake = rcu_accelerate_cbs(rnp, rdp);
	rcu_disable_urgency_upon_qs(rdp);
	rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
	if (needwake)
		rcu_gp_kthread_wake();
}

/* -------------------------------------------- the forcing scan's predicates */

extern "C" void rcu_gpnum_ovf(struct rcu_node *rnp, struct rcu_data *rdp)
{
	const unsigned long quarter = ~0UL / 4;
	if (ULONG_CMP_LT(rcu_seq_current(&rdp->gp_seq) + quarter, rnp->gp_seq))
		WRITE_ONCE(rdp->gpwrap, true);
	if (ULONG_CMP_LT(rdp->rcu_iw_gp_seq + quarter, rnp->gp_seq))
		rdp->rcu_iw_gp_seq = rnp->gp_seq + quarter;
}

extern "C" int dyntick_save_progress_counter(struct rcu_data *rdp)
{
	rdp->dynticks_snap = rcu_dynticks_snap(rdp);
	if (rcu_dynticks_in_eqs(rdp->dynticks_snap)) {
		rcu_gpnum_ovf(rdp->mynode, rdp);
		return 1;
	}
	return 0;
}

extern "C" int rcu_implicit_dynticks_qs(struct rcu_data *rdp)
{
	struct rcu_node *rnp = rdp->mynode;
	raw_spin_assert_held(&rnp->lock);
	unsigned long jtsq = READ_ONCE(jiffies_to_sched_qs);

	if (rcu_dynticks_snap(rdp) != rdp->dynticks_snap) {
		rcu_gpnum_ovf(rnp, rdp);
		return 1;
	}

	// Offline but still waited for: say so, and let the grace period go.
	if (WARN_ON_ONCE(!(rdp->grpmask & READ_ONCE(rnp->qsmaskinitnext)))) {
		pr_info(pr_fmt_rcu "%s: grp: %d-%d level: %d ->gp_seq %ld ->completedqs %ld\n",
			"rcu_implicit_dynticks_qs", rnp->grplo, rnp->grphi, rnp->level,
			static_cast<long>(rnp->gp_seq), static_cast<long>(rnp->completedqs));
		// A report of what the ancestors looked like: their locks are not taken for it.
		for (struct rcu_node *rnp1 = rnp; rnp1; rnp1 = rnp1->parent)
			pr_info(pr_fmt_rcu "%s: %d:%d ->qsmask %#lx ->qsmaskinit %#lx ->qsmaskinitnext %#lx ->rcu_gp_init_mask %#lx\n",
				"rcu_implicit_dynticks_qs", rnp1->grplo, rnp1->grphi, racy_read(rnp1->qsmask),
				racy_read(rnp1->qsmaskinit), racy_read(rnp1->qsmaskinitnext),
				racy_read(rnp1->rcu_gp_init_mask));
		bool onl = !!(rdp->grpmask & rcu_rnp_online_cpus(rnp));
		pr_info(pr_fmt_rcu "%s %d: %c online: %ld(%d) offline: %ld(%d)\n",
			"rcu_implicit_dynticks_qs", rdp->cpu, onl ? 'o' : '.',
			static_cast<long>(rdp->rcu_onl_gp_seq), rdp->rcu_onl_gp_flags,
			static_cast<long>(rdp->rcu_ofl_gp_seq), rdp->rcu_ofl_gp_flags);
		return 1;
	}

	// Urge the CPU: first at its next rescheduling point, then through a
	// momentary extended quiescent state.
	if (!READ_ONCE(rdp->rcu_need_heavy_qs) &&
	    (time_after(jiffies, rcu_state.gp_start + 2 * jtsq) ||
	     time_after(jiffies, rcu_state.jiffies_resched) || rcu_state.cbovld)) {
		WRITE_ONCE(rdp->rcu_need_heavy_qs, true);
		smp_store_release(&rdp->rcu_urgent_qs, true);
	} else if (time_after(jiffies, rcu_state.gp_start + jtsq)) {
		WRITE_ONCE(rdp->rcu_urgent_qs, true);
	}

	// PENDING(context-tracking): forcing the tick of full-dynticks CPUs
	// that owe a quiescent state.
	if (time_after(jiffies, READ_ONCE(rcu_state.jiffies_resched))) {
		if (time_after(jiffies, READ_ONCE(rdp->last_fqs_resched) + jtsq)) {
			resched_cpu(rdp->cpu);
			WRITE_ONCE(rdp->last_fqs_resched, jiffies);
		}
		// PENDING(rcu-stall): the interrupt-work probe of whether the CPU still takes
		// interrupts (stall warnings).
	}
	return 0;
}
