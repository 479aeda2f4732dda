/*
 * Callbacks: call_rcu queues on the current CPU's segmented list, the
 * list is advanced as grace periods end and accelerated onto the
 * earliest grace period that still covers new arrivals, and the RCU
 * core invokes what is ready in batches bounded by count and time.
 */
#include "tree.h"
#include <tovek/cpu.h>
#include <tovek/bottom_half.h>
#include <tovek/hardirq.h>
#include <tovek/jiffies.h>
#include <tovek/kernel.h>
#include <tovek/moduleparam.h>
#include <tovek/preempt.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/sched_clock.h>
#include <tovek/smp.h>
#include <tovek/softirq.h>
#include <tovek/timer.h>
#include <asm/irqflags.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

#define DEFAULT_RCU_BLIMIT 10
#define DEFAULT_MAX_RCU_BLIMIT 10000
#define DEFAULT_RCU_QHIMARK 10000
#define DEFAULT_RCU_QLOMARK 100
#define DEFAULT_RCU_QOVLD 20000

extern "C" {
long blimit = DEFAULT_RCU_BLIMIT;
long qhimark = DEFAULT_RCU_QHIMARK;
long qlowmark = DEFAULT_RCU_QLOMARK;
long qovld = DEFAULT_RCU_QOVLD;
long qovld_calc = -1;
int rcu_divisor = 7;
long rcu_resched_ns = 3 * NSEC_PER_MSEC;
bool use_softirq = true;
}

module_param(blimit, long, 0444);
module_param(qhimark, long, 0444);
module_param(qlowmark, long, 0444);
module_param(qovld, long, 0444);
module_param(rcu_divisor, int, 0644);
module_param(rcu_resched_ns, long, 0644);
module_param(use_softirq, bool, 0444);

/* ------------------------------------------------ advancing and accelerating */

extern "C" bool rcu_accelerate_cbs(struct rcu_node *rnp, struct rcu_data *rdp)
{
	if (!rcu_segcblist_pend_cbs(&rdp->cblist))
		return false;
	// Callbacks queued before this snapshot are covered by the grace period it names.
	unsigned long gp_seq_req = rcu_seq_snap(&rcu_state.gp_seq);
	if (rcu_segcblist_accelerate(&rdp->cblist, gp_seq_req))
		return rcu_start_this_gp(rnp, rdp, gp_seq_req);
	return false;
}

extern "C" void rcu_accelerate_cbs_unlocked(struct rcu_node *rnp, struct rcu_data *rdp)
{
	unsigned long c = rcu_seq_snap(&rcu_state.gp_seq);
	if (!READ_ONCE(rdp->gpwrap) && ULONG_CMP_GE(rdp->gp_seq_needed, c)) {
		// Already requested: only the list needs the assignment.
		(void)rcu_segcblist_accelerate(&rdp->cblist, c);
		return;
	}
	raw_spin_lock(&rnp->lock);
	bool needwake = rcu_accelerate_cbs(rnp, rdp);
	raw_spin_unlock(&rnp->lock);
	if (needwake)
		rcu_gp_kthread_wake();
}

extern "C" bool rcu_advance_cbs(struct rcu_node *rnp, struct rcu_data *rdp)
{
	if (!rcu_segcblist_pend_cbs(&rdp->cblist))
		return false;
	rcu_segcblist_advance(&rdp->cblist, rnp->gp_seq);
	return rcu_accelerate_cbs(rnp, rdp);
}

extern "C" void check_cb_ovld_locked(struct rcu_data *rdp, struct rcu_node *rnp)
{
	if (qovld_calc <= 0)
		return;
	if (rcu_segcblist_n_cbs(&rdp->cblist) >= qovld_calc)
		WRITE_ONCE(rnp->cbovldmask, rnp->cbovldmask | rdp->grpmask);
	else
		WRITE_ONCE(rnp->cbovldmask, rnp->cbovldmask & ~rdp->grpmask);
}

static void check_cb_ovld(struct rcu_data *rdp)
{
	struct rcu_node *const rnp = rdp->mynode;
	if (qovld_calc <= 0 ||
	    ((rcu_segcblist_n_cbs(&rdp->cblist) >= qovld_calc) == !!(racy_read(rnp->cbovldmask) & rdp->grpmask)))
		return;
	raw_spin_lock(&rnp->lock);
	check_cb_ovld_locked(rdp, rnp);
	raw_spin_unlock(&rnp->lock);
}

/* ---------------------------------------------------------------- call_rcu */

/* A long queue makes the grace period hurry: a larger batch, forcing now. */
static void __call_rcu_core(struct rcu_data *rdp, struct callback_head *head, unsigned long flags)
{
	if (!rcu_is_watching())
		invoke_rcu_core();
	if (arch_irqs_disabled_flags(flags) || !cpu_online(smp_processor_id()))
		return;
	if (unlikely(rcu_segcblist_n_cbs(&rdp->cblist) > rdp->qlen_last_fqs_check + qhimark)) {
		note_gp_changes(rdp);
		if (!rcu_gp_in_progress()) {
			rcu_accelerate_cbs_unlocked(rdp->mynode, rdp);
		} else {
			rdp->blimit = DEFAULT_MAX_RCU_BLIMIT;
			if (READ_ONCE(rcu_state.n_force_qs) == rdp->n_force_qs_snap &&
			    rcu_segcblist_first_pend_cb(&rdp->cblist) != head)
				rcu_force_quiescent_state();
			rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
			rdp->qlen_last_fqs_check = rcu_segcblist_n_cbs(&rdp->cblist);
		}
	}
}

static void __call_rcu(struct callback_head *head, rcu_callback_t func)
{
	unsigned long flags;

	WARN_ON_ONCE(reinterpret_cast<unsigned long>(head) & (sizeof(void *) - 1));
	head->func = func;
	head->next = nullptr;
	local_irq_save(flags);
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);

	if (unlikely(!rcu_segcblist_is_enabled(&rdp->cblist))) {
		// Only before rcu_init: the list is set up here and keeps what it gets.
		WARN_ON_ONCE(rcu_scheduler_active != RCU_SCHEDULER_INACTIVE);
		WARN_ON_ONCE(!rcu_is_watching());
		if (rcu_segcblist_empty(&rdp->cblist))
			rcu_segcblist_init(&rdp->cblist);
	}

	check_cb_ovld(rdp);
	// PENDING(rcu-nocb): the bypass list of offloaded CPUs (offloaded callbacks); no CPU is offloaded.
	rcu_segcblist_enqueue(&rdp->cblist, head);
	__call_rcu_core(rdp, head, flags);
	local_irq_restore(flags);
}

extern "C" void call_rcu(struct callback_head *head, rcu_callback_t func)
{
	__call_rcu(head, func);
}

/* -------------------------------------------------------------- the core */

extern "C" void invoke_rcu_core(void)
{
	if (!cpu_online(smp_processor_id()))
		return;
	if (use_softirq) {
		raise_softirq(RCU_SOFTIRQ);
		return;
	}
	// PENDING(rcu-nocb): the per-CPU "rcuc" threads (per-CPU hot-plug threads
	// exist; the rcuc threads do not). Until they do, the soft interrupt
	// does their work.
	raise_softirq(RCU_SOFTIRQ);
}

extern "C" void rcu_core(void)
{
	unsigned long flags;
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rdp->mynode;

	if (!cpu_online(smp_processor_id()))
		return;
	// PENDING(trace): the rcu_utilization trace events (tracing).
	WARN_ON_ONCE(!rdp->beenonline);

	// Has this CPU passed the quiescent state the tree waits for?
	note_gp_changes(rdp);
	if (rdp->core_needs_qs && !rdp->cpu_no_qs.b.norm)
		rcu_report_qs_rdp(rdp);

	// New callbacks while nothing runs: ask for the grace period they need.
	if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->cblist) &&
	    !rcu_segcblist_completely_offloaded(&rdp->cblist)) {
		local_irq_save(flags);
		if (!rcu_segcblist_restempty(&rdp->cblist, RCU_WAIT_TAIL))
			rcu_accelerate_cbs_unlocked(rnp, rdp);
		local_irq_restore(flags);
	}

	// PENDING(rcu-stall): the stall check (stall warnings); its timeout is clamped at
	// each grace-period start.
	if (!rcu_segcblist_completely_offloaded(&rdp->cblist) &&
	    rcu_segcblist_ready_cbs(&rdp->cblist) && likely(READ_ONCE(rcu_scheduler_fully_active)))
		rcu_do_batch(rdp);
	// PENDING(rcu-nocb): the deferred no-CB wake-up (offloaded callbacks).
}

extern "C" void rcu_core_si(struct softirq_action *)
{
	rcu_core();
}

extern "C" void rcu_do_batch(struct rcu_data *rdp)
{
	unsigned long flags;
	const bool offloaded = rcu_rdp_is_offloaded(rdp);
	struct rcu_cblist rcl = RCU_CBLIST_INITIALIZER(rcl);
	long n = 0;
	u64 tlimit = 0;

	if (!rcu_segcblist_ready_cbs(&rdp->cblist))
		return;

	local_irq_save(flags);
	WARN_ON_ONCE(!cpu_online(smp_processor_id()));
	int div = READ_ONCE(rcu_divisor);
	div = div < 0 ? 7 : div > static_cast<int>(sizeof(long) * 8 - 2) ? static_cast<int>(sizeof(long) * 8 - 2) : div;
	long bl = rdp->blimit;
	long by_len = rcu_segcblist_n_cbs(&rdp->cblist) >> div;
	if (by_len > bl)
		bl = by_len;
	if (bl > DEFAULT_MAX_RCU_BLIMIT / 100) {
		long rrn = READ_ONCE(rcu_resched_ns);
		rrn = rrn < NSEC_PER_MSEC ? NSEC_PER_MSEC : rrn > NSEC_PER_SEC ? NSEC_PER_SEC : rrn;
		tlimit = local_clock() + static_cast<u64>(rrn);
	}
	rcu_segcblist_extract_done_cbs(&rdp->cblist, &rcl);
	if (offloaded)
		rdp->qlen_last_fqs_check = rcu_segcblist_n_cbs(&rdp->cblist);
	local_irq_restore(flags);
	// PENDING(context-tracking): the task's RCU tick dependency while it
	// invokes callbacks on a full-dynticks CPU.

	for (struct callback_head *rhp = rcu_cblist_dequeue(&rcl); rhp; rhp = rcu_cblist_dequeue(&rcl)) {
		rcu_callback_t f = rhp->func;
		WRITE_ONCE(rhp->func, nullptr);
		f(rhp);
		n++;

		if (!offloaded && n >= bl && (need_resched() || !is_idle_task(current)))
			break;
		if (tlimit) {
			// Reading the clock costs: only every 32 callbacks.
			if (likely((n & 31) || local_clock() < tlimit))
				continue;
			break;
		}
		if (!in_serving_softirq()) {
			local_bh_enable();
			cond_resched();
			local_bh_disable();
		}
	}

	local_irq_save(flags);
	rdp->n_cbs_invoked += static_cast<unsigned long>(n);
	rcu_segcblist_insert_done_cbs(&rdp->cblist, &rcl);
	smp_mb();
	rcu_segcblist_add_len(&rdp->cblist, -n);

	long count = rcu_segcblist_n_cbs(&rdp->cblist);
	if (rdp->blimit >= DEFAULT_MAX_RCU_BLIMIT && count <= qlowmark)
		rdp->blimit = blimit;
	if (count == 0 && rdp->qlen_last_fqs_check != 0) {
		rdp->qlen_last_fqs_check = 0;
		rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
	} else if (count < rdp->qlen_last_fqs_check - qhimark) {
		rdp->qlen_last_fqs_check = count;
	}
	WARN_ON_ONCE(count == 0 && !rcu_segcblist_empty(&rdp->cblist));
	WARN_ON_ONCE(!rcu_segcblist_n_segment_cbs(&rdp->cblist) != rcu_segcblist_empty(&rdp->cblist));
	local_irq_restore(flags);

	if (!offloaded && rcu_segcblist_ready_cbs(&rdp->cblist))
		invoke_rcu_core();
}

/* ---------------------------------------------------------------- barrier */

static void rcu_barrier_callback(struct callback_head *)
{
	if (atomic_dec_and_test(&rcu_state.barrier_cpu_count))
		complete(&rcu_state.barrier_completion);
}

/* Queues the barrier's callback behind every callback of this CPU. */
static void rcu_barrier_func(void *cpu_in)
{
	uintptr_t cpu = reinterpret_cast<uintptr_t>(cpu_in);
	struct rcu_data *rdp = &per_cpu(rcu_data, static_cast<int>(cpu));

	rdp->barrier_head.func = rcu_barrier_callback;
	if (rcu_segcblist_entrain(&rdp->cblist, &rdp->barrier_head))
		atomic_inc(&rcu_state.barrier_cpu_count);
}

extern "C" void rcu_barrier(void)
{
	unsigned long s = rcu_seq_snap(&rcu_state.barrier_sequence);

	mutex_lock(&rcu_state.barrier_mutex);
	if (rcu_seq_done(&rcu_state.barrier_sequence, s)) {
		// Another caller's barrier began after ours was asked for.
		smp_mb();
		mutex_unlock(&rcu_state.barrier_mutex);
		return;
	}

	rcu_seq_start(&rcu_state.barrier_sequence);
	reinit_completion(&rcu_state.barrier_completion);
	// Two for this caller, so that the count cannot reach zero while CPUs are still being visited.
	atomic_set(&rcu_state.barrier_cpu_count, 2);
	// No CPU comes or goes while the CPUs are visited.
	cpus_read_lock();
	int cpu;
	for_each_possible_cpu(cpu) {
		struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
		if (!cpu_online(cpu) && !rcu_rdp_is_offloaded(rdp))
			continue;
		if (!rcu_segcblist_n_cbs(&rdp->cblist))
			continue;
		// The callback goes behind that CPU's own list, entrained there
		// with its interrupts masked (a local call runs here the same way).
		void *which = reinterpret_cast<void *>(static_cast<uintptr_t>(cpu));
		// A CPU that went offline since the test refuses the call: its
		// list stays until it moves to a survivor, barrier callback last.
		if (!cpu_online(cpu) || smp_call_function_single(cpu, rcu_barrier_func, which, 1)) {
			unsigned long flags;
			local_irq_save(flags);
			rcu_barrier_func(which);
			local_irq_restore(flags);
		}
	}
	cpus_read_unlock();

	if (atomic_sub_and_test(2, &rcu_state.barrier_cpu_count))
		complete(&rcu_state.barrier_completion);
	wait_for_completion(&rcu_state.barrier_completion);
	rcu_seq_end(&rcu_state.barrier_sequence);
	mutex_unlock(&rcu_state.barrier_mutex);
}
