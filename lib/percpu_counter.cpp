/*
 * Approximate per-CPU counters: the batched add, the exact sum and the
 * comparison that sums only when it must, and the CPU hot-plug steps
 * that fold a dead CPU's deltas in and keep the default batch in step
 * with the number of online CPUs.
 */
#include <tovek/bug.h>
#include <tovek/cpuhotplug.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/percpu_counter.h>
#include <tovek/preempt.h>

extern "C" {
DEFINE_SPINLOCK(percpu_counters_lock);
int percpu_counter_batch = 32;
}
/* Every counter set up and not yet destroyed, for the fold of a dead CPU. */
static struct list_head percpu_counters __guarded_by(percpu_counters_lock) = LIST_HEAD_INIT(percpu_counters);

__no_lock_check("the counter is not yet visible to other CPUs")
static void percpu_counter_setup(struct percpu_counter *fbc, s64 amount)
{
	raw_spin_lock_init(&fbc->lock);
	fbc->count = amount;
	INIT_LIST_HEAD(&fbc->list);
}

extern "C" int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, gfp_t gfp,
				     struct lock_class_key *)
{
	// PENDING(lockdep): the counter lock's class, from the key.
	percpu_counter_setup(fbc, amount);
	fbc->counters = alloc_percpu_gfp(s32, gfp);
	if (!fbc->counters)
		return -ENOMEM;
	spin_irqsave_guard g(&percpu_counters_lock);
	list_add(&fbc->list, &percpu_counters);
	return 0;
}

extern "C" void percpu_counter_destroy(struct percpu_counter *fbc)
{
	if (!fbc->counters)
		return;
	{
		spin_irqsave_guard g(&percpu_counters_lock);
		list_del(&fbc->list);
	}
	free_percpu(fbc->counters);
	fbc->counters = nullptr;
}

extern "C" void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
	raw_spin_lock_irqsave_guard g(&fbc->lock);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(fbc->counters, cpu) = 0;
	fbc->count = amount;
}

/* One atomic add to the running CPU's delta, so an interrupt's update on this CPU is never lost. */
static void percpu_counter_slot_add(struct percpu_counter *fbc, s32 amount)
{
	atomic_add(amount, reinterpret_cast<atomic_t *>(this_cpu_ptr(fbc->counters)));
}

extern "C" void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch)
{
	// The delta read and the fold below must be of one CPU.
	preempt_disable();
	s64 seen = READ_ONCE(*this_cpu_ptr(fbc->counters));
	s64 c = seen + amount;
	if (c > -batch && c < batch) {
		percpu_counter_slot_add(fbc, static_cast<s32>(amount));
	} else {
		raw_spin_lock_irqsave_guard g(&fbc->lock);
		fbc->count += c;
		// Take out only what was folded: an interrupt that added to the
		// delta after it was read keeps its update.
		percpu_counter_slot_add(fbc, static_cast<s32>(-seen));
	}
	preempt_enable();
}

extern "C" s64 __percpu_counter_sum(struct percpu_counter *fbc)
{
	raw_spin_lock_irqsave_guard g(&fbc->lock);
	s64 ret = fbc->count;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		ret += READ_ONCE(*per_cpu_ptr(fbc->counters, cpu));
	return ret;
}

extern "C" int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch)
{
	s64 count = percpu_counter_read(fbc);
	// Every online CPU's delta is below the batch: past that margin the
	// central count alone decides.
	s64 gap = count > rhs ? count - rhs : rhs - count;
	if (gap > static_cast<s64>(batch) * num_online_cpus())
		return count > rhs ? 1 : -1;
	count = __percpu_counter_sum(fbc);
	if (count > rhs)
		return 1;
	return count < rhs ? -1 : 0;
}

static int compute_batch_value(unsigned int)
{
	WRITE_ONCE(percpu_counter_batch, max(32, static_cast<int>(2 * num_online_cpus())));
	return 0;
}

/* The dead CPU adds no more: its deltas move into the central counts. */
static int percpu_counter_cpu_dead(unsigned int cpu)
{
	compute_batch_value(cpu);
	spin_irq_guard list_guard(&percpu_counters_lock);
	struct percpu_counter *fbc;
	list_for_each_entry(fbc, &percpu_counters, list) {
		raw_spin_guard g(&fbc->lock);
		s32 *delta = per_cpu_ptr(fbc->counters, cpu);
		fbc->count += *delta;
		*delta = 0;
	}
	return 0;
}

static int __init percpu_counter_startup(void)
{
	int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "lib/percpu_cnt:online", compute_batch_value, nullptr);
	WARN_ON(ret < 0);
	ret = cpuhp_setup_state_nocalls(CPUHP_PERCPU_CNT_DEAD, "lib/percpu_cnt:dead", nullptr,
					percpu_counter_cpu_dead);
	WARN_ON(ret < 0);
	return 0;
}
device_initcall(percpu_counter_startup);
