/*
 * Cross-CPU function calls. Each CPU owns an incoming call-single queue
 * that any CPU pushes onto and only the owner drains, all at once. A
 * request descriptor stays locked from queueing until whoever finishes it
 * clears its flags word with a release store; a synchronous caller spins
 * on that word, so the descriptor may live on the caller's stack.
 *
 * PENDING(trace): the ipi_send_cpu and ipi_send_cpumask trace events (tracing).
 */
#include <asm/barrier.h>
#include <asm/irqflags.h>
#include <tovek/bug.h>
#include <tovek/cmdline.h>
#include <tovek/completion.h>
#include <tovek/cpuhotplug.h>
#include <tovek/cpumask.h>
#include <tovek/nodemask.h>
#include <tovek/smpboot.h>
#include <asm/smp.h>
#include <tovek/errno.h>
#include <tovek/find.h>
#include <tovek/init.h>
#include <tovek/irq_work.h>
#include <tovek/kernel.h>
#include <tovek/percpu.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/workqueue.h>
#include <tovek/slab.h>
#include <tovek/smp.h>
#include <tovek/softirq.h>
#include <tovek/topology.h>

struct call_function_data {
	call_single_data_t *csd;	// per-CPU: one descriptor per target CPU
	cpumask_var_t cpumask;		// the targets of the call under way
	cpumask_var_t cpumask_ipi;	// those whose queue was empty: they need the IPI
};

DEFINE_PER_CPU(struct llist_head, call_single_queue)
DEFINE_PER_CPU(call_single_data_t, csd_data)
DEFINE_PER_CPU(struct call_function_data, cfd_data)

unsigned int setup_max_cpus = NR_CPUS;

/* ------------------------------------------------------------ descriptors */

static inline unsigned int csd_flags(const call_single_data_t *csd)
{
	return static_cast<unsigned int>(atomic_read(&csd->node.a_flags));
}

static inline unsigned int csd_type(const call_single_data_t *csd)
{
	return csd_flags(csd) & CSD_FLAG_TYPE_MASK;
}

/* Pairs with the release store of csd_unlock: what func wrote is seen after this. */
static void csd_lock_wait(call_single_data_t *csd)
{
	smp_cond_load_acquire(&csd->node.a_flags.counter, !(VAL & CSD_FLAG_LOCK));
}

/* Only the owner locks: it waits for the previous user, then takes the word. */
static void csd_lock(call_single_data_t *csd)
{
	csd_lock_wait(csd);
	atomic_set(&csd->node.a_flags, atomic_read(&csd->node.a_flags) | CSD_FLAG_LOCK);
	// func and info are stored after this; the target must not see them
	// before the lock bit.
	smp_wmb();
}

static void csd_unlock(call_single_data_t *csd)
{
	WARN_ON_ONCE(!(csd_flags(csd) & CSD_FLAG_LOCK));
	smp_store_release(&csd->node.a_flags.counter, 0);
}

static call_single_data_t *cfd_csd(struct call_function_data *cfd, unsigned int cpu)
{
	return per_cpu_ptr(cfd->csd, cpu);
}

static bool cpu_valid_online(int cpu)
{
	return cpu >= 0 && static_cast<unsigned int>(cpu) < nr_cpu_ids && cpu_online(cpu);
}

/* ------------------------------------------------------------ queueing */

/* This architecture's idle loop never polls: every newly busy queue needs the IPI. */
static inline bool call_function_single_prep_ipi(int)
{
	return true;
}

extern "C" void __smp_call_single_queue(int cpu, struct llist_node *node)
{
	// A queue that was not empty has its IPI pending already.
	if (llist_add(node, &per_cpu(call_single_queue, cpu)) && call_function_single_prep_ipi(cpu))
		arch_send_call_function_single_ipi(cpu);
}

static int generic_exec_single(int cpu, call_single_data_t *csd)
{
	if (cpu == smp_processor_id()) {
		smp_call_func_t func = csd->func;
		void *info = csd->info;
		unsigned long flags;

		// Unlocked first, as on a remote CPU's asynchronous path: func may
		// queue its own descriptor again.
		csd_unlock(csd);
		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
		return 0;
	}

	if (!cpu_valid_online(cpu)) {
		csd_unlock(csd);
		return -ENXIO;
	}

	__smp_call_single_queue(cpu, &csd->node.llist);
	return 0;
}

/* Waiting with interrupts masked deadlocks against a CPU that waits for us. */
static void warn_wait_with_irqs_off(bool early_ok)
{
	WARN_ON_ONCE(cpu_online(smp_processor_id()) && irqs_disabled() && !oops_in_progress &&
		     !(early_ok && early_boot_irqs_disabled));
}

extern "C" int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	call_single_data_t csd_stack = CSD_INIT(func, info);
	call_single_data_t *csd = &csd_stack;
	int err;

	preempt_disable();
	if (wait) {
		warn_wait_with_irqs_off(false);
		atomic_set(&csd->node.a_flags, CSD_FLAG_LOCK | CSD_TYPE_SYNC);
	} else {
		// The caller does not wait, so the descriptor must outlive this
		// frame: this CPU's own one, once its previous request finished.
		csd = this_cpu_ptr(&csd_data);
		csd_lock(csd);
	}
	csd->func = func;
	csd->info = info;

	err = generic_exec_single(cpu, csd);

	if (wait)
		csd_lock_wait(csd);
	preempt_enable();
	return err;
}

extern "C" int smp_call_function_single_async(int cpu, call_single_data_t *csd)
{
	int err;

	preempt_disable();
	if (csd_flags(csd) & CSD_FLAG_LOCK) {
		err = -EBUSY;
		goto out;
	}
	atomic_set(&csd->node.a_flags, CSD_FLAG_LOCK);
	smp_wmb();
	err = generic_exec_single(cpu, csd);
out:
	preempt_enable();
	return err;
}

extern "C" int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info,
				     int wait)
{
	unsigned int cpu;
	int ret;

	preempt_disable();
	cpu = static_cast<unsigned int>(smp_processor_id());
	if (!cpumask_test_cpu(static_cast<int>(cpu), mask)) {
		const struct cpumask *near = cpumask_of_node(cpu_to_node(static_cast<int>(cpu)));

		for (cpu = cpumask_first_and(near, mask); cpu < nr_cpu_ids;
		     cpu = cpumask_next_and(static_cast<int>(cpu), near, mask))
			if (cpu_online(cpu))
				break;
		if (cpu >= nr_cpu_ids)
			cpu = cpumask_any_and(mask, cpu_online_mask);
	}
	// No online CPU in mask leaves cpu out of range: -ENXIO.
	ret = smp_call_function_single(static_cast<int>(cpu), func, info, wait);
	preempt_enable();
	return ret;
}

/* The next online CPU of mask after n that is not this one. */
static unsigned int next_remote(int n, const struct cpumask *mask, unsigned int this_cpu)
{
	unsigned int cpu = cpumask_next_and(n, mask, cpu_online_mask);

	if (cpu == this_cpu)
		cpu = cpumask_next_and(static_cast<int>(cpu), mask, cpu_online_mask);
	return cpu;
}

/*
 * The many-CPU call: one descriptor per target from this CPU's call data,
 * one IPI to the CPUs whose queue was empty. With run_local this CPU runs
 * func too (if it is in mask), after the others were sent theirs and
 * before waiting for them. Preemption is disabled by the caller.
 */
static void call_many_cond(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait,
			   smp_cond_func_t cond_func, bool run_local)
{
	unsigned int this_cpu = static_cast<unsigned int>(smp_processor_id());
	struct call_function_data *cfd = this_cpu_ptr(&cfd_data);
	unsigned int cpu, second;
	bool many = false;

	if (wait)
		warn_wait_with_irqs_off(true);

	run_local = run_local && cpumask_test_cpu(static_cast<int>(this_cpu), mask) &&
		    (!cond_func || cond_func(static_cast<int>(this_cpu), info));

	cpu = next_remote(-1, mask, this_cpu);
	second = cpu < nr_cpu_ids ? next_remote(static_cast<int>(cpu), mask, this_cpu) : nr_cpu_ids;

	if (cpu < nr_cpu_ids && second >= nr_cpu_ids) {
		// A single target: its own call, cheaper than the mask.
		if (!cond_func || cond_func(static_cast<int>(cpu), info))
			smp_call_function_single(static_cast<int>(cpu), func, info, wait);
	} else if (cpu < nr_cpu_ids) {
		cpumask_and(cfd->cpumask, mask, cpu_online_mask);
		__cpumask_clear_cpu(this_cpu, cfd->cpumask);
		cpumask_clear(cfd->cpumask_ipi);
		for_each_cpu(cpu, cfd->cpumask) {
			call_single_data_t *csd = cfd_csd(cfd, cpu);

			if (cond_func && !cond_func(static_cast<int>(cpu), info)) {
				__cpumask_clear_cpu(cpu, cfd->cpumask);
				continue;
			}
			csd_lock(csd);
			if (wait)
				atomic_set(&csd->node.a_flags, CSD_FLAG_LOCK | CSD_TYPE_SYNC);
			csd->func = func;
			csd->info = info;
			if (llist_add(&csd->node.llist, &per_cpu(call_single_queue, cpu)))
				__cpumask_set_cpu(cpu, cfd->cpumask_ipi);
		}
		arch_send_call_function_ipi_mask(cfd->cpumask_ipi);
		many = true;
	}

	if (run_local) {
		unsigned long flags;

		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
	}

	if (many && wait) {
		for_each_cpu(cpu, cfd->cpumask)
			csd_lock_wait(cfd_csd(cfd, cpu));
	}
}

extern "C" void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info,
				       bool wait)
{
	preempt_disable();
	call_many_cond(mask, func, info, wait, nullptr, false);
	preempt_enable();
}

extern "C" void smp_call_function(smp_call_func_t func, void *info, int wait)
{
	smp_call_function_many(cpu_online_mask, func, info, wait);
}

extern "C" void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info,
				      bool wait, const struct cpumask *mask)
{
	preempt_disable();
	call_many_cond(mask, func, info, wait, cond_func, true);
	preempt_enable();
}

extern "C" void on_each_cpu_cond(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait)
{
	on_each_cpu_cond_mask(cond_func, func, info, wait, cpu_online_mask);
}

extern "C" void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	on_each_cpu_cond_mask(nullptr, func, info, wait, mask);
}

extern "C" int on_each_cpu(smp_call_func_t func, void *info, int wait)
{
	on_each_cpu_cond_mask(nullptr, func, info, wait, cpu_online_mask);
	return 0;
}

static void do_nothing(void *)
{
}

extern "C" void kick_all_cpus_sync(void)
{
	// Whatever was stored before is visible to each CPU once it took the IPI.
	smp_mb();
	smp_call_function(do_nothing, nullptr, 1);
}

extern "C" void wake_up_all_idle_cpus(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		// This CPU stays the caller's while it compares and wakes.
		preempt_disable();
		if (static_cast<int>(cpu) != smp_processor_id() && cpu_online(cpu))
			wake_up_if_idle(static_cast<int>(cpu));
		preempt_enable();
	}
}

/* ------------------------------------------------------------ process context */

namespace {

/* Lives on the caller's stack until the work completes it. */
struct smp_call_on_cpu_struct {
	struct work_struct work;
	struct completion done;
	int (*func)(void *);
	void *data;
	int ret;
};

void smp_call_on_cpu_callback(struct work_struct *work)
{
	auto *sscs = container_of(work, struct smp_call_on_cpu_struct, work);

	sscs->ret = sscs->func(sscs->data);
	complete(&sscs->done);
}

} // namespace

extern "C" int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys)
{
	struct smp_call_on_cpu_struct sscs;

	if (cpu >= nr_cpu_ids || !cpu_online(cpu))
		return -ENXIO;
	init_completion(&sscs.done);
	sscs.func = func;
	sscs.data = par;
	sscs.ret = 0;
	(void)phys;  // virtual and physical CPUs are one here: nothing to pin
	INIT_WORK_ONSTACK(&sscs.work, smp_call_on_cpu_callback);

	queue_work_on(static_cast<int>(cpu), system_wq, &sscs.work);
	wait_for_completion(&sscs.done);
	return sscs.ret;
}

/* ------------------------------------------------------------ draining */

static call_single_data_t *node_csd(struct llist_node *node)
{
	return container_of(node, call_single_data_t, node.llist);
}

static bool offline_ipi_warned;

static void report_offline_queue(struct llist_node *entry)
{
	struct llist_node *node;

	offline_ipi_warned = true;
	WARN(1, "IPI on offline CPU %d\n", smp_processor_id());
	llist_for_each(node, entry) {
		call_single_data_t *csd = node_csd(node);
		unsigned int type = csd_type(csd);

		if (type == CSD_TYPE_ASYNC || type == CSD_TYPE_SYNC || type == CSD_TYPE_IRQ_WORK)
			pr_warn("smp: IPI callback %pS sent to offline CPU\n",
				type == CSD_TYPE_IRQ_WORK ?
					reinterpret_cast<void *>(container_of(node, struct irq_work, node.llist)->func) :
					reinterpret_cast<void *>(csd->func));
		else if (type == CSD_TYPE_TTWU)
			pr_warn("smp: IPI task-wakeup sent to offline CPU\n");
		else
			pr_warn("smp: IPI callback, unknown type %d, sent to offline CPU\n", type);
	}
}

/*
 * Runs everything queued on this CPU, interrupts masked. Synchronous
 * requests go first: their callers are spinning.
 */
static void __flush_smp_call_function_queue(bool warn_cpu_offline)
{
	struct llist_node *entry, *node, *next, *prev;

	WARN_ON_ONCE(!irqs_disabled());

	entry = llist_del_all(this_cpu_ptr(&call_single_queue));
	entry = llist_reverse_order(entry);

	if (unlikely(warn_cpu_offline && entry && !offline_ipi_warned &&
		     !cpu_online(smp_processor_id())))
		report_offline_queue(entry);

	prev = nullptr;
	llist_for_each_safe(node, next, entry) {
		call_single_data_t *csd = node_csd(node);

		if (csd_type(csd) != CSD_TYPE_SYNC) {
			prev = node;
			continue;
		}
		if (prev)
			prev->next = next;
		else
			entry = next;
		csd->func(csd->info);
		// From here the waiter may return and its descriptor vanish.
		csd_unlock(csd);
	}

	prev = nullptr;
	llist_for_each_safe(node, next, entry) {
		call_single_data_t *csd = node_csd(node);
		unsigned int type = csd_type(csd);

		if (type != CSD_TYPE_ASYNC && type != CSD_TYPE_IRQ_WORK) {
			prev = node;
			continue;
		}
		if (prev)
			prev->next = next;
		else
			entry = next;
		if (type == CSD_TYPE_ASYNC) {
			smp_call_func_t func = csd->func;
			void *info = csd->info;

			// Unlocked before the call: func may queue it again.
			csd_unlock(csd);
			func(info);
		} else {
			irq_work_single(container_of(node, struct irq_work, node.llist));
		}
	}

	// What is left are tasks other CPUs woke for this one.
	sched_ttwu_pending(entry);
}

extern "C" void generic_smp_call_function_single_interrupt(void)
{
	__flush_smp_call_function_queue(true);
}

extern "C" void flush_smp_call_function_queue(void)
{
	unsigned long flags;

	if (llist_empty(this_cpu_ptr(&call_single_queue)))
		return;

	local_irq_save(flags);
	__flush_smp_call_function_queue(true);
	if (local_softirq_pending())
		do_softirq();
	local_irq_restore(flags);
}

/* ------------------------------------------------------------ hot-plug */

static void free_call_function_data(struct call_function_data *cfd)
{
	free_percpu(cfd->csd);
	cfd->csd = nullptr;
	free_cpumask_var(cfd->cpumask_ipi);
	cfd->cpumask_ipi = nullptr;
	free_cpumask_var(cfd->cpumask);
	cfd->cpumask = nullptr;
}

extern "C" int smpcfd_prepare_cpu(unsigned int cpu)
{
	struct call_function_data *cfd = &per_cpu(cfd_data, cpu);
	int node = cpu_to_node(static_cast<int>(cpu));

	if (!zalloc_cpumask_var_node(&cfd->cpumask, GFP_KERNEL, node))
		return -ENOMEM;
	if (!zalloc_cpumask_var_node(&cfd->cpumask_ipi, GFP_KERNEL, node)) {
		free_call_function_data(cfd);
		return -ENOMEM;
	}
	cfd->csd = alloc_percpu(call_single_data_t);
	if (!cfd->csd) {
		free_call_function_data(cfd);
		return -ENOMEM;
	}
	return 0;
}

extern "C" int smpcfd_dead_cpu(unsigned int cpu)
{
	free_call_function_data(&per_cpu(cfd_data, cpu));
	return 0;
}

/*
 * On the outgoing CPU with interrupts off: a request whose IPI comes too
 * late to be taken still runs.
 */
extern "C" int smpcfd_dying_cpu(unsigned int)
{
	__flush_smp_call_function_queue(false);
	irq_work_run();
	return 0;
}

extern "C" void __init call_function_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		init_llist_head(&per_cpu(call_single_queue, cpu));
	WARN_ON(smpcfd_prepare_cpu(static_cast<unsigned int>(smp_processor_id())));
}

/* ------------------------------------------------------------ options */

static int __init nosmp(char *)
{
	setup_max_cpus = 0;
	return 0;
}
early_param("nosmp", nosmp);

static int __init maxcpus(char *str)
{
	int n;

	if (!str || !get_option(&str, &n) || n < 0)
		return -EINVAL;
	setup_max_cpus = static_cast<unsigned int>(n);
	return 0;
}
early_param("maxcpus", maxcpus);

static int __init nrcpus(char *str)
{
	int n;

	if (!str || !get_option(&str, &n))
		return -EINVAL;
	if (n > 0 && static_cast<unsigned int>(n) < nr_cpu_ids)
		nr_cpu_ids = static_cast<unsigned int>(n);
	return 0;
}
early_param("nr_cpus", nrcpus);

/* ------------------------------------------------------------ bring-up */

/* nr_cpu_ids is one past the highest possible CPU. */
extern "C" void __init setup_nr_cpu_ids(void)
{
	unsigned int last = 0, cpu;
	for_each_possible_cpu(cpu)
		last = cpu;
	nr_cpu_ids = last + 1;
}

/* Brings the other CPUs up, as many as "maxcpus=" allows. */
extern "C" void __init smp_init(void)
{
	idle_threads_init();
	cpuhp_threads_init();
	pr_info("smp: Bringing up secondary CPUs ...\n");
	bringup_nonboot_cpus(setup_max_cpus);
	unsigned int num_nodes = static_cast<unsigned int>(num_online_nodes());
	unsigned int num_cpus = num_online_cpus();
	pr_info("smp: Brought up %d node%s, %d CPU%s\n", num_nodes, num_nodes > 1 ? "s" : "",
		num_cpus, num_cpus > 1 ? "s" : "");
	smp_cpus_done(setup_max_cpus);
}
