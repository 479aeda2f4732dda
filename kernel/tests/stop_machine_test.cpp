/*
 * CPU stoppers: each online CPU's "migration/N" thread in the stop
 * class, single works and their refusal by a parked stopper, and
 * stop_machine with the other CPUs spinning with interrupts masked.
 */
#include <tovek/delay.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/preempt.h>
#include <tovek/smp.h>
#include <tovek/sprintf.h>
#include <tovek/stop_machine.h>
#include <tovek/string.h>
#include <asm/irqflags.h>
#include "../sched/sched.h"

namespace {

unsigned int last_online_cpu(void)
{
	unsigned int cpu, last = 0;
	for_each_online_cpu(cpu)
		last = cpu;
	return last;
}

struct stop_probe {
	atomic_t runs;
	int cpu;
	bool in_stopper;
	bool irqs_off;
	u32 preempt;
	int ret;
};

int record_stop(void *arg)
{
	auto *pr = static_cast<struct stop_probe *>(arg);
	atomic_inc(&pr->runs);
	pr->cpu = smp_processor_id();
	pr->in_stopper = current == this_rq()->stop;
	pr->irqs_off = irqs_disabled();
	pr->preempt = preempt_count();
	return pr->ret;
}

} // namespace

/* Every online CPU has its stopper, named after it and running in the stop class. */
KTEST(stop_machine, every_online_cpu_has_its_stopper)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct task_struct *stop = cpu_rq(cpu)->stop;
		ASSERT_TRUE(stop != nullptr);
		char name[TASK_COMM_LEN];
		snprintf(name, sizeof(name), "migration/%u", cpu);
		EXPECT_STREQ(stop->comm, name);
		EXPECT_TRUE(stop->sched_class == &stop_sched_class);
		EXPECT_TRUE(cpumask_equal(stop->cpus_ptr, cpumask_of(cpu)));
	}
}

/* A single work runs in the CPU's stopper, preemption counted off, and its result comes back. */
KTEST(stop_machine, stop_one_cpu_runs_in_the_stopper)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct stop_probe pr = {};
		pr.ret = 7;
		EXPECT_EQ(stop_one_cpu(cpu, record_stop, &pr), 7);
		EXPECT_EQ(atomic_read(&pr.runs), 1);
		EXPECT_EQ(pr.cpu, static_cast<int>(cpu));
		EXPECT_TRUE(pr.in_stopper);
		EXPECT_EQ(pr.preempt, 1u);
	}
}

/* A CPU without an enabled stopper refuses the work, which never runs. */
KTEST(stop_machine, stopped_or_absent_stopper_refuses_with_enoent)
{
	struct stop_probe pr = {};
	EXPECT_EQ(stop_one_cpu(nr_cpu_ids, record_stop, &pr), -ENOENT);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (!cpu_online(cpu))
			EXPECT_EQ(stop_one_cpu(cpu, record_stop, &pr), -ENOENT);
	}
	// A parked stopper, as while its CPU goes down.
	int self = smp_processor_id();
	stop_machine_park(self);
	EXPECT_EQ(stop_one_cpu(static_cast<unsigned int>(self), record_stop, &pr), -ENOENT);
	struct cpu_stop_work work;
	EXPECT_FALSE(stop_one_cpu_nowait(static_cast<unsigned int>(self), record_stop, &pr, &work));
	// An online CPU without its stopper: the machine is not stopped, nor
	// does any CPU spin waiting for it.
	EXPECT_EQ(stop_machine(record_stop, &pr, nullptr), -ENOENT);
	EXPECT_EQ(stop_machine(record_stop, &pr, cpu_online_mask), -ENOENT);
	stop_machine_unpark(self);
	EXPECT_EQ(atomic_read(&pr.runs), 0);
	EXPECT_EQ(stop_one_cpu(static_cast<unsigned int>(self), record_stop, &pr), 0);
	EXPECT_EQ(atomic_read(&pr.runs), 1);
}

/* A work queued without waiting runs once the stopper gets the CPU. */
KTEST(stop_machine, stop_one_cpu_nowait_runs_later)
{
	struct stop_probe pr = {};
	struct cpu_stop_work work;
	ASSERT_TRUE(stop_one_cpu_nowait(static_cast<unsigned int>(smp_processor_id()), record_stop, &pr, &work));
	for (int i = 0; i < 1000 && !atomic_read(&pr.runs); i++)
		cond_resched();
	EXPECT_EQ(atomic_read(&pr.runs), 1);
	EXPECT_TRUE(pr.in_stopper);
}

namespace {

struct machine_probe {
	atomic_t runs;
	int cpu;
	bool irqs_off;
	int others_in_stopper;  // other online CPUs whose current task was their stopper
	call_single_data_t csd[4];
	atomic_t ipis_before_return;
	atomic_t ipis;
	bool returned;
};

void count_ipi(void *arg)
{
	auto *mp = static_cast<struct machine_probe *>(arg);
	if (!READ_ONCE(mp->returned))
		atomic_inc(&mp->ipis_before_return);
	atomic_inc(&mp->ipis);
}

int machine_fn(void *arg)
{
	auto *mp = static_cast<struct machine_probe *>(arg);
	atomic_inc(&mp->runs);
	mp->cpu = smp_processor_id();
	mp->irqs_off = irqs_disabled();
	unsigned int cpu, n = 0;
	for_each_online_cpu(cpu) {
		if (static_cast<int>(cpu) == smp_processor_id())
			continue;
		if (cpu_rq(cpu)->curr == cpu_rq(cpu)->stop)
			mp->others_in_stopper++;
		// An interrupt the other CPU may only take once it unmasks.
		if (n < 4)
			smp_call_function_single_async(static_cast<int>(cpu), &mp->csd[n++]);
	}
	mdelay(20);
	WRITE_ONCE(mp->returned, true);
	return 5;
}

} // namespace

/*
 * stop_machine(fn, NULL) runs fn once, on the first online CPU, with
 * interrupts masked, while every other online CPU sits in its stopper
 * and takes no interrupt until fn has returned.
 */
KTEST(stop_machine, runs_fn_once_while_the_others_spin_masked)
{
	struct machine_probe mp = {};
	for (auto &c : mp.csd)
		INIT_CSD(&c, count_ipi, &mp);
	EXPECT_EQ(stop_machine(machine_fn, &mp, nullptr), 5);
	EXPECT_EQ(atomic_read(&mp.runs), 1);
	EXPECT_EQ(mp.cpu, static_cast<int>(cpumask_first(cpu_online_mask)));
	EXPECT_TRUE(mp.irqs_off);
	int others = static_cast<int>(num_online_cpus()) - 1;
	EXPECT_EQ(mp.others_in_stopper, others);
	int sent = others < 4 ? others : 4;
	for (int i = 0; i < 200 && atomic_read(&mp.ipis) < sent; i++)
		mdelay(1);
	EXPECT_EQ(atomic_read(&mp.ipis), sent);
	EXPECT_EQ(atomic_read(&mp.ipis_before_return), 0);
	EXPECT_FALSE(irqs_disabled());
}

namespace {

atomic_t mask_runs;
atomic_t mask_seen[8];

int run_on_mask(void *)
{
	atomic_inc(&mask_runs);
	if (smp_processor_id() < 8)
		atomic_inc(&mask_seen[smp_processor_id()]);
	// Only the second CPU's result is non-zero: the caller still sees it.
	return smp_processor_id() == static_cast<int>(last_online_cpu()) ? -EAGAIN : 0;
}

} // namespace

/* With a mask, fn runs on each of its CPUs and a non-zero result of any is returned. */
KTEST(stop_machine, runs_fn_on_every_cpu_of_the_mask)
{
	if (num_online_cpus() < 2)
		return ktest_skip(t, "needs two online CPUs");
	struct cpumask two = {};
	cpumask_set_cpu(cpumask_first(cpu_online_mask), &two);
	cpumask_set_cpu(last_online_cpu(), &two);
	atomic_set(&mask_runs, 0);
	for (auto &s : mask_seen)
		atomic_set(&s, 0);
	EXPECT_EQ(stop_machine(run_on_mask, nullptr, &two), -EAGAIN);
	EXPECT_EQ(atomic_read(&mask_runs), 2);
	EXPECT_EQ(atomic_read(&mask_seen[cpumask_first(cpu_online_mask)]), 1);
}

/* Two CPUs stop together and fn runs on the first one named. */
KTEST(stop_machine, stop_two_cpus_runs_fn_on_the_first)
{
	struct stop_probe pr = {};
	// One CPU named twice would have its stopper wait for itself.
	EXPECT_EQ(stop_two_cpus(0, 0, record_stop, &pr), -EINVAL);
	EXPECT_EQ(atomic_read(&pr.runs), 0);
	if (num_online_cpus() < 2)
		return ktest_skip(t, "needs two online CPUs");
	unsigned int lo = cpumask_first(cpu_online_mask), hi = last_online_cpu();
	pr.ret = 3;
	EXPECT_EQ(stop_two_cpus(hi, lo, record_stop, &pr), 3);
	EXPECT_EQ(atomic_read(&pr.runs), 1);
	EXPECT_EQ(pr.cpu, static_cast<int>(hi));
	EXPECT_TRUE(pr.irqs_off);
}
