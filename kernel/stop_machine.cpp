/*
 * CPU stoppers and stop_machine. Each CPU's stopper thread is the stop
 * class's task there: once it has work it runs before anything else on
 * its CPU. A multi-CPU stop queues one work per CPU and walks every
 * taking-part CPU through the same states in lock-step, so no CPU runs
 * the function before all have masked interrupts, and none unmasks them
 * before it has returned everywhere. stop_machine holds the CPU hot-plug
 * lock for reading, so the online mask stays put while it queues its
 * works; the hot-plug walk, which holds it for writing, uses the
 * _cpuslocked form.
 */
#include <tovek/cpu.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/kthread.h>
#include <tovek/mutex.h>
#include <tovek/percpu.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/rcutree.h>
#include <tovek/sched.h>
#include <tovek/smpboot.h>
#include <tovek/spinlock.h>
#include <tovek/stop_machine.h>
#include <asm/irqflags.h>

struct cpu_stopper {
	struct task_struct *thread;
	raw_spinlock_t lock;
	bool enabled;            // works are accepted
	struct list_head works;  // run in order
	struct cpu_stop_work stop_work;  // this CPU's share of a multi-CPU stop
};

DEFINE_PER_CPU(struct cpu_stopper, cpu_stopper);
static bool stop_machine_initialized;
static DEFINE_MUTEX(stop_cpus_mutex);
static bool stop_cpus_in_progress;

enum multi_stop_state {
	MULTI_STOP_NONE,
	MULTI_STOP_PREPARE,
	MULTI_STOP_DISABLE_IRQ,
	MULTI_STOP_RUN,
	MULTI_STOP_EXIT,
};

struct multi_stop_data {
	cpu_stop_fn_t fn;
	void *data;
	unsigned int num_threads;
	const struct cpumask *active_cpus;
	enum multi_stop_state state;
	atomic_t thread_ack;
};

static void cpu_stop_init_done(struct cpu_stop_done *done, unsigned int nr_todo)
{
	atomic_set(&done->nr_todo, static_cast<int>(nr_todo));
	done->ret = 0;
	init_completion(&done->completion);
}

static void cpu_stop_signal_done(struct cpu_stop_done *done)
{
	if (atomic_dec_and_test(&done->nr_todo))
		complete(&done->completion);
}

static void __cpu_stop_queue_work(struct cpu_stopper *stopper, struct cpu_stop_work *work,
				  struct wake_q_head *wakeq)
{
	list_add_tail(&work->list, &stopper->works);
	wake_q_add(wakeq, stopper->thread);
}

/* A refused work still signals its done, so that nobody waits for it forever. */
static bool cpu_stop_queue_work(unsigned int cpu, struct cpu_stop_work *work)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	DEFINE_WAKE_Q(wakeq);
	unsigned long flags;

	raw_spin_lock_irqsave(&stopper->lock, flags);
	bool enabled = stopper->enabled;
	if (enabled)
		__cpu_stop_queue_work(stopper, work, &wakeq);
	else if (work->done)
		cpu_stop_signal_done(work->done);
	raw_spin_unlock_irqrestore(&stopper->lock, flags);
	wake_up_q(&wakeq);
	return enabled;
}

static void set_state(struct multi_stop_data *msdata, enum multi_stop_state newstate)
{
	atomic_set(&msdata->thread_ack, static_cast<int>(msdata->num_threads));
	smp_wmb();
	WRITE_ONCE(msdata->state, newstate);
}

static void ack_state(struct multi_stop_data *msdata)
{
	if (atomic_dec_and_test(&msdata->thread_ack))
		set_state(msdata, static_cast<enum multi_stop_state>(msdata->state + 1));
}

/* Every taking-part CPU runs this in its stopper. */
static int multi_cpu_stop(void *data)
{
	auto *msdata = static_cast<struct multi_stop_data *>(data);
	enum multi_stop_state newstate, curstate = MULTI_STOP_NONE;
	int cpu = smp_processor_id(), err = 0;
	unsigned long flags = arch_local_save_flags();
	bool is_active;

	if (!msdata->active_cpus)
		is_active = cpu == static_cast<int>(cpumask_first(cpu_online_mask));
	else
		is_active = cpumask_test_cpu(cpu, msdata->active_cpus);

	do {
		cpu_relax();
		newstate = READ_ONCE(msdata->state);
		if (newstate != curstate) {
			curstate = newstate;
			switch (curstate) {
			case MULTI_STOP_DISABLE_IRQ:
				local_irq_disable();
				break;
			case MULTI_STOP_RUN:
				if (is_active)
					err = msdata->fn(msdata->data);
				break;
			default:
				break;
			}
			ack_state(msdata);
		}
		// PENDING(watchdog): touch_softlockup_watchdog (lockup detector) while
		// the state stays beyond PREPARE.
		// Grace periods may end while this CPU spins.
		rcu_momentary_dyntick_idle();
	} while (curstate != MULTI_STOP_EXIT);

	arch_local_irq_restore(flags);
	return err;
}

/* Queues fn on each CPU of cpumask; returns how many stoppers took it. */
static unsigned int queue_stop_cpus_work(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg,
					 struct cpu_stop_done *done)
{
	unsigned int cpu, queued = 0;

	// Two-CPU stops wait while this queues, so the two never queue their
	// works in opposite orders on two stoppers.
	preempt_disable();
	WRITE_ONCE(stop_cpus_in_progress, true);
	for_each_cpu(cpu, cpumask) {
		struct cpu_stop_work *work = &per_cpu(cpu_stopper, cpu).stop_work;
		work->fn = fn;
		work->arg = arg;
		work->done = done;
		if (cpu_stop_queue_work(cpu, work))
			queued++;
	}
	WRITE_ONCE(stop_cpus_in_progress, false);
	preempt_enable();
	return queued;
}

static int __stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;

	cpu_stop_init_done(&done, cpumask_weight(cpumask));
	if (!queue_stop_cpus_work(cpumask, fn, arg, &done))
		return -ENOENT;
	wait_for_completion(&done.completion);
	return done.ret;
}

/* ----------------------------------------------------------------- the thread */

static int cpu_stop_should_run(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	unsigned long flags;
	raw_spin_lock_irqsave(&stopper->lock, flags);
	int run = !list_empty(&stopper->works);
	raw_spin_unlock_irqrestore(&stopper->lock, flags);
	return run;
}

static void cpu_stopper_thread(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);

	for (;;) {
		struct cpu_stop_work *work = nullptr;
		raw_spin_lock_irq(&stopper->lock);
		if (!list_empty(&stopper->works)) {
			work = list_first_entry(&stopper->works, struct cpu_stop_work, list);
			list_del_init(&work->list);
		}
		raw_spin_unlock_irq(&stopper->lock);
		if (!work)
			return;

		cpu_stop_fn_t fn = work->fn;
		void *arg = work->arg;
		struct cpu_stop_done *done = work->done;

		// A stop function must not sleep.
		preempt_disable();
		int ret = fn(arg);
		if (done) {
			if (ret)
				done->ret = ret;
			cpu_stop_signal_done(done);
		}
		preempt_enable();
		WARN_ONCE(preempt_count(), "cpu_stop: %ps(%p) leaked preempt count\n",
			  reinterpret_cast<void *>(fn), arg);
	}
}

static void cpu_stop_create(unsigned int cpu)
{
	sched_set_stop_task(static_cast<int>(cpu), per_cpu(cpu_stopper, cpu).thread);
}

static void cpu_stop_park(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	WARN_ON(!list_empty(&stopper->works));
}

static struct smp_hotplug_thread cpu_stop_threads = {
	.store = &cpu_stopper.thread,
	.list = {},
	.thread_should_run = cpu_stop_should_run,
	.thread_fn = cpu_stopper_thread,
	.create = cpu_stop_create,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = cpu_stop_park,
	.unpark = nullptr,
	.cpumask = nullptr,
	.selfparking = true,
	.thread_comm = "migration/%u",
};

extern "C" {

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	struct cpu_stop_work work = { .list = {}, .fn = fn, .arg = arg, .done = &done };

	if (cpu >= nr_cpu_ids)
		return -ENOENT;
	cpu_stop_init_done(&done, 1);
	if (!cpu_stop_queue_work(cpu, &work))
		return -ENOENT;
	// Lets the stopper run at once when it is this CPU's.
	cond_resched();
	wait_for_completion(&done.completion);
	return done.ret;
}

bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf)
{
	if (cpu >= nr_cpu_ids)
		return false;
	*work_buf = { .list = {}, .fn = fn, .arg = arg, .done = nullptr };
	return cpu_stop_queue_work(cpu, work_buf);
}

int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	struct cpu_stop_work work1, work2;
	struct cpumask active = {};
	struct multi_stop_data msdata = {
		.fn = fn, .data = arg, .num_threads = 2, .active_cpus = &active,
		.state = MULTI_STOP_NONE, .thread_ack = ATOMIC_INIT(0),
	};

	// One CPU named twice: its stopper would wait for itself forever.
	if (cpu1 == cpu2)
		return -EINVAL;
	if (cpu1 >= nr_cpu_ids || cpu2 >= nr_cpu_ids)
		return -ENOENT;
	cpumask_set_cpu(cpu1, &active);
	work1 = work2 = { .list = {}, .fn = multi_cpu_stop, .arg = &msdata, .done = &done };
	cpu_stop_init_done(&done, 2);
	set_state(&msdata, MULTI_STOP_PREPARE);

	unsigned int lo = cpu1 < cpu2 ? cpu1 : cpu2, hi = cpu1 < cpu2 ? cpu2 : cpu1;
	struct cpu_stopper *stopper1 = &per_cpu(cpu_stopper, lo);
	struct cpu_stopper *stopper2 = &per_cpu(cpu_stopper, hi);
	DEFINE_WAKE_Q(wakeq);
	int err;
retry:
	preempt_disable();
	raw_spin_lock_irq(&stopper1->lock);
	raw_spin_lock(&stopper2->lock);
	err = -ENOENT;
	if (!stopper1->enabled || !stopper2->enabled)
		goto unlock;
	if (unlikely(READ_ONCE(stop_cpus_in_progress))) {
		raw_spin_unlock(&stopper2->lock);
		raw_spin_unlock_irq(&stopper1->lock);
		preempt_enable();
		while (READ_ONCE(stop_cpus_in_progress))
			cpu_relax();
		goto retry;
	}
	err = 0;
	__cpu_stop_queue_work(stopper1, &work1, &wakeq);
	__cpu_stop_queue_work(stopper2, &work2, &wakeq);
unlock:
	raw_spin_unlock(&stopper2->lock);
	raw_spin_unlock_irq(&stopper1->lock);
	preempt_enable();
	if (err)
		return err;
	wake_up_q(&wakeq);
	wait_for_completion(&done.completion);
	return done.ret;
}

int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	mutex_lock(&stop_cpus_mutex);
	int ret = __stop_cpus(cpumask, fn, arg);
	mutex_unlock(&stop_cpus_mutex);
	return ret;
}

int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	struct multi_stop_data msdata = {
		.fn = fn, .data = data, .num_threads = num_online_cpus(), .active_cpus = cpus,
		.state = MULTI_STOP_NONE, .thread_ack = ATOMIC_INIT(0),
	};

	if (!stop_machine_initialized) {
		// Early boot: this CPU is the only one running.
		WARN_ON_ONCE(msdata.num_threads != 1);
		unsigned long flags = arch_local_irq_save();
		int ret = fn(data);
		arch_local_irq_restore(flags);
		return ret;
	}

	// The works wait in the NONE state until every online CPU's stopper
	// has taken one: a CPU left out would never acknowledge a state, and
	// the others would spin with interrupts masked for ever.
	struct cpu_stop_done done;
	mutex_lock(&stop_cpus_mutex);
	cpu_stop_init_done(&done, msdata.num_threads);
	unsigned int queued = queue_stop_cpus_work(cpu_online_mask, multi_cpu_stop, &msdata, &done);
	bool all = queued == msdata.num_threads;
	if (all) {
		set_state(&msdata, MULTI_STOP_PREPARE);
	} else {
		msdata.num_threads = queued;
		set_state(&msdata, MULTI_STOP_EXIT);
	}
	wait_for_completion(&done.completion);
	mutex_unlock(&stop_cpus_mutex);
	return all ? done.ret : -ENOENT;
}

int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	cpus_read_lock();
	int ret = stop_machine_cpuslocked(fn, data, cpus);
	cpus_read_unlock();
	return ret;
}

int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	struct multi_stop_data msdata = {
		.fn = fn, .data = data, .num_threads = num_active_cpus() + 1, .active_cpus = cpus,
		.state = MULTI_STOP_NONE, .thread_ack = ATOMIC_INIT(0),
	};
	struct cpu_stop_done done;

	// This CPU cannot sleep yet.
	while (!mutex_trylock(&stop_cpus_mutex))
		cpu_relax();
	set_state(&msdata, MULTI_STOP_PREPARE);
	cpu_stop_init_done(&done, num_active_cpus());
	queue_stop_cpus_work(cpu_active_mask, multi_cpu_stop, &msdata, &done);
	int ret = multi_cpu_stop(&msdata);
	while (!completion_done(&done.completion))
		cpu_relax();
	mutex_unlock(&stop_cpus_mutex);
	return ret ?: done.ret;
}

void stop_machine_park(int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	// Works queued after this are refused; those already queued still run.
	stopper->enabled = false;
	kthread_park(stopper->thread);
}

void stop_machine_unpark(int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	stopper->enabled = true;
	kthread_unpark(stopper->thread);
}

} // extern "C"

static int __init cpu_stop_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
		raw_spin_lock_init(&stopper->lock);
		INIT_LIST_HEAD(&stopper->works);
	}
	// The kernel cannot migrate tasks or patch text without them.
	BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
	// The others are unparked as their CPUs come up, and park themselves
	// as the CPUs leave.
	stop_machine_unpark(smp_processor_id());
	stop_machine_initialized = true;
	return 0;
}
early_initcall(cpu_stop_init);
