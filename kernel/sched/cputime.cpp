/*
 * CPU time accounting by tick sampling: each tick charges one tick's
 * worth of time, less what the hypervisor stole, wholly to the context it
 * interrupted. Sampled totals only set the user/system ratio that readers
 * see; cputime_adjust scales it to the precise run time the classes keep.
 *
 * PENDING(context-tracking): virtual-time accounting at user, kernel and guest transitions,
 * with context tracking. No CPU runs it yet, so every CPU samples.
 */
#include <tovek/jiffies.h>
#include <tovek/kernel_stat.h>
#include <tovek/math64.h>
#include <tovek/preempt.h>
#include <tovek/rcupdate.h>
#include <tovek/sched/cputime.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/thread_group.h>
#include <tovek/string.h>
#include "sched.h"

extern "C" {
DEFINE_PER_CPU(struct kernel_cpustat, kernel_cpustat);
}

/* Every interrupt level: hard, soft and NMI. */
static inline u32 irq_level_bits(void)
{
	return preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK);
}

static inline long task_nice_of(const struct task_struct *p)
{
	return PRIO_TO_NICE(p->static_prio);
}

/*
 * PENDING(task): the thread group's CPU timers and BSD process accounting
 * (thread groups).
 * PENDING(cgroup): the cpuacct controller's counter and the control
 * groups' statistics.
 * Each charge reaches only the task and the CPU.
 */
static void task_group_account_field(struct task_struct *, int index, u64 cputime)
{
	kcpustat_this_cpu->cpustat[index] += cputime;
}

/* The dead threads' totals kept in the group, plus every living thread's. */
static void sum_group_cputime(struct task_struct *tsk, struct task_cputime *times)
{
	struct signal_struct *sig = tsk->signal;
	times->utime = sig->utime;
	times->stime = sig->stime;
	times->sum_exec_runtime = sig->sum_sched_runtime;
	struct task_struct *t;
	for_each_thread(tsk, t) {
		u64 utime, stime;
		task_cputime(t, &utime, &stime);
		times->utime += utime;
		times->stime += stime;
		times->sum_exec_runtime += READ_ONCE(t->se.sum_exec_runtime);
	}
}

/*
 * The steal time this CPU has not charged yet, charged now. A clock that
 * went back yields nothing rather than an enormous interval.
 */
static u64 steal_account_process_time(void)
{
	if (!READ_ONCE(paravirt_steal_enabled))
		return 0;
	struct rq *rq = this_rq();
	u64 clock = paravirt_steal_clock(cpu_of(rq));
	if (clock <= rq->prev_steal_time)
		return 0;
	u64 steal = clock - rq->prev_steal_time;
	account_steal_time(steal);
	rq->prev_steal_time += steal;
	return steal;
}

extern "C" {

void account_user_time(struct task_struct *p, u64 cputime)
{
	p->utime += cputime;
	int index = task_nice_of(p) > 0 ? CPUTIME_NICE : CPUTIME_USER;
	task_group_account_field(p, index, cputime);
}

void account_guest_time(struct task_struct *p, u64 cputime)
{
	u64 *cpustat = kcpustat_this_cpu->cpustat;
	p->utime += cputime;
	p->gtime += cputime;
	if (task_nice_of(p) > 0) {
		task_group_account_field(p, CPUTIME_NICE, cputime);
		cpustat[CPUTIME_GUEST_NICE] += cputime;
	} else {
		task_group_account_field(p, CPUTIME_USER, cputime);
		cpustat[CPUTIME_GUEST] += cputime;
	}
}

void account_system_index_time(struct task_struct *p, u64 cputime, int index)
{
	p->stime += cputime;
	task_group_account_field(p, index, cputime);
}

void account_system_time(struct task_struct *p, int hardirq_offset, u64 cputime)
{
	u32 offset = static_cast<u32>(hardirq_offset);
	// The tick interrupted guest execution itself, not the host around it.
	if ((p->flags & TASKF_VCPU) && irq_level_bits() == offset) {
		account_guest_time(p, cputime);
		return;
	}
	int index;
	if (hardirq_count() != offset)
		index = CPUTIME_IRQ;
	else if (in_serving_softirq())
		index = CPUTIME_SOFTIRQ;
	else
		index = CPUTIME_SYSTEM;
	account_system_index_time(p, cputime, index);
}

void account_steal_time(u64 cputime)
{
	kcpustat_this_cpu->cpustat[CPUTIME_STEAL] += cputime;
}

void account_idle_time(u64 cputime)
{
	u64 *cpustat = kcpustat_this_cpu->cpustat;
	if (atomic_read(&this_rq()->nr_iowait) > 0)
		cpustat[CPUTIME_IOWAIT] += cputime;
	else
		cpustat[CPUTIME_IDLE] += cputime;
}

void account_process_tick(struct task_struct *p, int user_tick)
{
	u64 cputime = TICK_NSEC;
	u64 steal = steal_account_process_time();
	if (steal >= cputime)
		return;
	cputime -= steal;
	if (user_tick)
		account_user_time(p, cputime);
	else if (p == this_rq()->idle && irq_level_bits() == HARDIRQ_OFFSET)
		account_idle_time(cputime);  // the tick interrupted the idle loop itself
	else
		account_system_time(p, HARDIRQ_OFFSET, cputime);
}

void account_idle_ticks(unsigned long ticks)
{
	u64 cputime = static_cast<u64>(ticks) * TICK_NSEC;
	u64 steal = steal_account_process_time();
	if (steal >= cputime)
		return;
	account_idle_time(cputime - steal);
}

/* Without virtual time nothing is pending: the charged totals are the whole answer. */
bool task_cputime(struct task_struct *t, u64 *utime, u64 *stime)
{
	*utime = t->utime;
	*stime = t->stime;
	return false;
}

u64 task_gtime(struct task_struct *t)
{
	return t->gtime;
}

void kcpustat_cpu_fetch(struct kernel_cpustat *dst, int cpu)
{
	memcpy(dst, &kcpustat_cpu(cpu), sizeof(*dst));
}

u64 kcpustat_field(struct kernel_cpustat *kcpustat, enum cpu_usage_stat usage, int)
{
	return kcpustat->cpustat[usage];
}

u64 task_sched_runtime(struct task_struct *p)
{
	// A task off its CPU was charged when it left: no lock needed.
	if (!READ_ONCE(p->on_cpu) || !task_on_rq_queued(p))
		return p->se.sum_exec_runtime;
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);
	raw_spin_assert_held(&rq->lock);
	if (task_current(rq, p) && task_on_rq_queued(p)) {
		update_rq_clock(rq);
		p->sched_class->update_curr(rq);
	}
	u64 ns = p->se.sum_exec_runtime;
	task_rq_unlock(rq, p, &rf);
	return ns;
}

void cputime_adjust(struct task_cputime *curr, struct prev_cputime *prev, u64 *ut, u64 *st)
{
	unsigned long flags = arch_local_irq_save();
	raw_spin_lock(&prev->lock);
	u64 rtime = curr->sum_exec_runtime;
	// Covers a run time that went back and readers that overtook each other.
	if (prev->stime + prev->utime >= rtime)
		goto out;
	{
		u64 stime = curr->stime;
		u64 utime = curr->utime;
		if (stime == 0)
			utime = rtime;
		else if (utime == 0)
			stime = rtime;
		else
			stime = mul_u64_u64_div_u64(stime, rtime, stime + utime);
		// Neither reported value may go back.
		if (stime < prev->stime)
			stime = prev->stime;
		utime = rtime - stime;
		if (utime < prev->utime) {
			utime = prev->utime;
			stime = rtime - utime;
		}
		prev->stime = stime;
		prev->utime = utime;
	}
out:
	*ut = prev->utime;
	*st = prev->stime;
	raw_spin_unlock(&prev->lock);
	arch_local_irq_restore(flags);
}

void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st)
{
	struct task_cputime cputime = {};
	cputime.sum_exec_runtime = p->se.sum_exec_runtime;
	if (task_cputime(p, &cputime.utime, &cputime.stime))
		cputime.sum_exec_runtime = task_sched_runtime(p);
	cputime_adjust(&cputime, &p->prev_cputime, ut, st);
}

void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times)
{
	struct signal_struct *sig = tsk->signal;
	// Only the caller's own pending run time is brought up to date: doing
	// so for threads running elsewhere would cost every reader their
	// runqueue locks, and their ticks keep them close enough.
	if (same_thread_group(current, tsk))
		(void)task_sched_runtime(current);

	rcu_read_lock();
	unsigned int seq = read_seqbegin(&sig->stats_lock);
	sum_group_cputime(tsk, times);
	// A thread left meanwhile: count again with the writers kept out, so
	// that a group whose threads keep exiting cannot starve the reader.
	if (read_seqretry(&sig->stats_lock, seq)) {
		unsigned long flags;
		spin_lock_irqsave(&sig->stats_lock.lock, flags);
		sum_group_cputime(tsk, times);
		spin_unlock_irqrestore(&sig->stats_lock.lock, flags);
	}
	rcu_read_unlock();
}

void thread_group_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st)
{
	struct task_cputime cputime;
	thread_group_cputime(p, &cputime);
	cputime_adjust(&cputime, &p->signal->prev_cputime, ut, st);
}

} // extern "C"
