/*
 * Cross-CPU function calls: calls to this CPU run at once with interrupts
 * masked, calls to CPUs that cannot take them are refused without
 * running, the drain runs each request type by its rule, and, on machines
 * with other online CPUs, requests really cross to another CPU's queue,
 * one IPI per burst, and the waiting forms wait for the function there.
 *
 * Cases on other CPUs hold each target with a bound thread that spins
 * with interrupts masked, so requests wait behind their pending IPI until
 * the case lets the CPU take it.
 */
#include <asm/barrier.h>
#include <asm/irqflags.h>
#include <asm/smp.h>
#include <asm/sysreg.h>
#include <tovek/atomic.h>
#include <tovek/cpumask.h>
#include <tovek/delay.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/irq_work.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/kthread.h>
#include <tovek/percpu.h>
#include <tovek/preempt.h>
#include <tovek/sched.h>
#include <tovek/sched_clock.h>
#include <tovek/slab.h>
#include <tovek/smp.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/workqueue.h>

namespace {

constexpr unsigned long WAIT_MS = 2000;
constexpr unsigned int MAX_REMOTE = 3;
constexpr unsigned int CPUS_SEEN = 16;	// probe arrays and IPI counts cover CPUs below this

/* What one run of a called function saw. */
struct probe {
	int id;
	const call_single_data_t *csd;	// the descriptor to look at while running, or null
	unsigned long delay_us;		// keeps the function busy before it finishes
	atomic_t runs;
	int cpu;
	bool irqs_off;
	bool locked_while_running;
	int finished;
};

int order_log[8];
atomic_t order_len;

void log_order(int id)
{
	int i = atomic_fetch_add(1, &order_len);
	if (i < static_cast<int>(ARRAY_SIZE(order_log)))
		order_log[i] = id;
}

void reset_order(void)
{
	atomic_set(&order_len, 0);
	memset(order_log, 0, sizeof(order_log));
}

void probe_fn(void *arg)
{
	auto *p = static_cast<probe *>(arg);

	p->cpu = smp_processor_id();
	p->irqs_off = irqs_disabled();
	if (p->csd)
		p->locked_while_running = atomic_read(&p->csd->node.a_flags) & CSD_FLAG_LOCK;
	if (p->delay_us)
		udelay(p->delay_us);
	log_order(p->id);
	smp_store_release(&p->finished, 1);
	atomic_inc(&p->runs);
}

/* info is an array of CPUS_SEEN probes indexed by CPU number. */
void probe_per_cpu(void *arg)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());

	if (cpu < CPUS_SEEN)
		probe_fn(&static_cast<probe *>(arg)[cpu]);
}

probe *work_probe;
void probe_irq_work(struct irq_work *)
{
	probe_fn(work_probe);
}

/* Spins until done() holds, for up to WAIT_MS. */
template <typename Done> bool spin_until(Done done)
{
	u64 deadline = local_clock() + WAIT_MS * 1000000ULL;

	while (!done()) {
		if (local_clock() > deadline)
			return false;
		cpu_relax();
	}
	return true;
}

bool wait_runs(probe *p, int n)
{
	return spin_until([&] { return atomic_read(&p->runs) >= n; });
}

void lock_as(call_single_data_t *csd, unsigned int type)
{
	atomic_set(&csd->node.a_flags, static_cast<int>(CSD_FLAG_LOCK | type));
}

/* Queues a node on this CPU without an IPI, as another CPU's call would. */
void push_local(struct llist_node *node)
{
	llist_add(node, this_cpu_ptr(&call_single_queue));
}

/* ------------------------------------------------------------ remote CPUs */

/*
 * A thread bound to another online CPU that spins there with interrupts
 * masked until released: requests queued meanwhile wait behind their
 * pending IPI, and the release lets the IPI handler drain them.
 */
struct holder {
	unsigned int cpu;
	struct task_struct *task;
	int held;		// spinning with interrupts masked
	int seen_cpu;		// the CPU it found itself on
	int release;
	int go_offline;		// 1: asked to mark its CPU offline, 2: done
	int run_dying;		// 1: asked to run its CPU's dying step and come back online, 2: done
};

void (*real_cross_call)(const struct cpumask *, unsigned int);
unsigned int counting_cpu;		// only the case's own sends, from this CPU, are counted
struct task_struct *counting_task;
atomic_t call_ipis[CPUS_SEEN];		// call-function IPIs per target CPU
atomic_t call_ipi_sends;		// sends of the call-function IPI

/*
 * Counts the case's call-function IPIs, then sends them as usual. Other
 * tasks and interrupts on the CPU (a remote wake-up from the tick) send
 * their own: those are not the case's.
 */
void counting_cross_call(const struct cpumask *target, unsigned int ipinr)
{
	if (ipinr == IPI_CALL_FUNC && static_cast<unsigned int>(raw_smp_processor_id()) == counting_cpu &&
	    current == counting_task && !in_interrupt()) {
		atomic_inc(&call_ipi_sends);
		unsigned int cpu;
		for_each_cpu(cpu, target)
			if (cpu < CPUS_SEEN)
				atomic_inc(&call_ipis[cpu]);
	}
	real_cross_call(target, ipinr);
}

int holder_main(void *arg)
{
	auto *h = static_cast<holder *>(arg);

	local_irq_disable();
	WRITE_ONCE(h->seen_cpu, smp_processor_id());
	smp_store_release(&h->held, 1);
	while (!smp_load_acquire(&h->release)) {
		if (smp_load_acquire(&h->go_offline) == 1) {
			set_cpu_online(h->cpu, false);
			smp_store_release(&h->go_offline, 2);
		}
		if (smp_load_acquire(&h->run_dying) == 1) {
			smpcfd_dying_cpu(h->cpu);
			set_cpu_online(h->cpu, true);
			smp_store_release(&h->run_dying, 2);
		}
		cpu_relax();
	}
	local_irq_enable();

	while (!kthread_should_stop()) {
		set_current_state(TSTATE_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TSTATE_RUNNING);
	}
	return 0;
}

bool wait_flag(const int *flag, int value)
{
	return spin_until([&] { return smp_load_acquire(flag) == value; });
}

/*
 * The first `want` online CPUs other than this one, each held by a
 * holder; `enough` is false where the machine has too few, `ok` once all
 * are held. The case's own call-function IPIs are counted meanwhile.
 */
struct remote_cpus {
	unsigned int n = 0;
	holder h[MAX_REMOTE] = {};
	bool enough = false;
	bool ok = false;

	explicit remote_cpus(unsigned int want)
	{
		unsigned int self = static_cast<unsigned int>(smp_processor_id()), cpu;

		for_each_online_cpu(cpu) {
			if (cpu == self || n == want)
				continue;
			h[n++].cpu = cpu;
		}
		if (n < want || want > MAX_REMOTE)
			return;
		enough = true;

		counting_cpu = self;
		counting_task = current;
		real_cross_call = __smp_cross_call;
		if (!real_cross_call)
			return;
		__smp_cross_call = counting_cross_call;

		for (unsigned int i = 0; i < n; i++) {
			struct task_struct *k = kthread_create_on_cpu(holder_main, &h[i], h[i].cpu, "ktest_hold/%u");
			if (IS_ERR(k))
				return;
			h[i].task = k;
			wake_up_process(k);
		}
		for (unsigned int i = 0; i < n; i++)
			if (!wait_flag(&h[i].held, 1) || READ_ONCE(h[i].seen_cpu) != static_cast<int>(h[i].cpu))
				return;
		// Waking the holders sent IPIs of their own: count from here.
		for (auto &c : call_ipis)
			atomic_set(&c, 0);
		atomic_set(&call_ipi_sends, 0);
		ok = true;
	}

	~remote_cpus()
	{
		if (!enough)
			return;
		drain();
		for (unsigned int i = 0; i < n; i++)
			if (h[i].task)
				kthread_stop(h[i].task);
		if (__smp_cross_call == counting_cross_call)
			__smp_cross_call = real_cross_call;
	}

	unsigned int cpu(unsigned int i) const { return h[i].cpu; }

	/* Unmasks the held CPUs: their pending IPIs drain their queues. */
	void drain()
	{
		for (unsigned int i = 0; i < n; i++)
			smp_store_release(&h[i].release, 1);
	}
};

/* The start of each case on other CPUs: skip where there are too few, fail where they cannot be held. */
#define REMOTE_CPUS(rc, want, why)				\
	remote_cpus rc(want);					\
	if (!rc.enough)						\
		return ktest_skip(t, why);			\
	ASSERT_TRUE(rc.ok)

bool remote_queue_empty(unsigned int cpu)
{
	return llist_empty(&per_cpu(call_single_queue, cpu));
}

} // namespace

/* ------------------------------------------------------------ this CPU */

static const struct {
	const char *name;
	int (*call)(probe *p);
} own_cpu_calls[] = {
	{ "single, waiting",
	  [](probe *p) { return smp_call_function_single(smp_processor_id(), probe_fn, p, 1); } },
	{ "single, not waiting",
	  [](probe *p) { return smp_call_function_single(smp_processor_id(), probe_fn, p, 0); } },
	{ "any, mask of this CPU",
	  [](probe *p) { return smp_call_function_any(cpumask_of(smp_processor_id()), probe_fn, p, 1); } },
	{ "any, mask of every CPU",
	  [](probe *p) { return smp_call_function_any(cpu_possible_mask, probe_fn, p, 0); } },
	// Runs on every online CPU: the table's test expects one run per CPU.
	{ "on each CPU", [](probe *p) { return on_each_cpu(probe_fn, p, 1); } },
	{ "on each CPU of mask",
	  [](probe *p) { on_each_cpu_mask(cpumask_of(smp_processor_id()), probe_fn, p, true); return 0; } },
	{ "async, own descriptor",
	  [](probe *p) {
		  static call_single_data_t csd;
		  INIT_CSD(&csd, probe_fn, p);
		  p->csd = &csd;
		  return smp_call_function_single_async(smp_processor_id(), &csd);
	  } },
};

KTEST_TABLE(smp_call, own_cpu_runs_at_once_with_interrupts_masked, own_cpu_calls, c)
{
	probe p = {};

	ASSERT_TRUE(!irqs_disabled());
	bool everywhere = c.call == own_cpu_calls[4].call;
	EXPECT_EQ(c.call(&p), 0);
	if (everywhere) {
		// The others run it too; this CPU's run is done on return like theirs.
		EXPECT_EQ(atomic_read(&p.runs), static_cast<int>(num_online_cpus()));
	} else {
		EXPECT_EQ(atomic_read(&p.runs), 1);
		EXPECT_EQ(p.cpu, smp_processor_id());
	}
	EXPECT_TRUE(p.irqs_off);
	EXPECT_FALSE(irqs_disabled());
	// Unlocked before the call, so the function may queue it again.
	if (p.csd)
		EXPECT_FALSE(p.locked_while_running);
}

static const struct {
	const char *name;
	int cpu;
} unreachable_cpus[] = {
	{ "first CPU number past the table", -2 },	// nr_cpu_ids, filled in below
	{ "far past the table", NR_CPUS + 5 },
	{ "negative", -1 },
	{ "possible but offline", -3 },			// the first offline CPU, if any
};

KTEST_TABLE(smp_call, unreachable_cpu_is_refused_without_running, unreachable_cpus, c)
{
	int cpu = c.cpu;

	if (cpu == -2)
		cpu = static_cast<int>(nr_cpu_ids);
	if (cpu == -3) {
		unsigned int off = cpumask_first_zero(cpu_online_mask);
		if (off >= nr_cpu_ids)
			return ktest_skip(t, "every CPU is online");
		cpu = static_cast<int>(off);
	}

	probe p = {};
	call_single_data_t csd;
	INIT_CSD(&csd, probe_fn, &p);

	EXPECT_EQ(smp_call_function_single(cpu, probe_fn, &p, 1), -ENXIO);
	EXPECT_EQ(smp_call_function_single(cpu, probe_fn, &p, 0), -ENXIO);
	EXPECT_EQ(smp_call_function_single_async(cpu, &csd), -ENXIO);
	EXPECT_EQ(atomic_read(&p.runs), 0);
	// The refused descriptor is free again.
	EXPECT_EQ(atomic_read(&csd.node.a_flags), 0);
	EXPECT_EQ(smp_call_function_single_async(smp_processor_id(), &csd), 0);
	EXPECT_EQ(atomic_read(&p.runs), 1);
	// No queue was touched: nothing is left to run here.
	EXPECT_TRUE(llist_empty(this_cpu_ptr(&call_single_queue)));
}

KTEST(smp_call, any_with_no_online_cpu_in_mask_is_refused)
{
	unsigned int off = cpumask_first_zero(cpu_online_mask);
	probe p = {};

	if (off >= nr_cpu_ids)
		return ktest_skip(t, "every CPU is online");
	EXPECT_EQ(smp_call_function_any(cpumask_of(off), probe_fn, &p, 1), -ENXIO);
	EXPECT_EQ(atomic_read(&p.runs), 0);
}

KTEST(smp_call, async_descriptor_still_locked_is_busy)
{
	probe p = {};
	call_single_data_t csd;
	INIT_CSD(&csd, probe_fn, &p);

	// As if an earlier request were still queued somewhere.
	lock_as(&csd, CSD_TYPE_ASYNC);
	EXPECT_EQ(smp_call_function_single_async(smp_processor_id(), &csd), -EBUSY);
	EXPECT_EQ(atomic_read(&p.runs), 0);
	EXPECT_EQ(atomic_read(&csd.node.a_flags), static_cast<int>(CSD_FLAG_LOCK));
}

namespace {
call_single_data_t requeue_csd;
int requeue_result = 1;
atomic_t requeue_runs;
void requeue_self(void *)
{
	// The second run must not queue again, or this would never end.
	if (atomic_inc_return(&requeue_runs) == 1)
		requeue_result = smp_call_function_single_async(smp_processor_id(), &requeue_csd);
}
} // namespace

KTEST(smp_call, async_function_may_queue_its_own_descriptor)
{
	INIT_CSD(&requeue_csd, requeue_self, nullptr);
	atomic_set(&requeue_runs, 0);

	EXPECT_EQ(smp_call_function_single_async(smp_processor_id(), &requeue_csd), 0);
	EXPECT_EQ(requeue_result, 0);
	EXPECT_EQ(atomic_read(&requeue_runs), 2);
}

namespace {
int cond_asked[CPUS_SEEN];
bool cond_never(int cpu, void *)
{
	if (cpu < static_cast<int>(CPUS_SEEN))
		cond_asked[cpu]++;
	return false;
}
bool cond_always(int cpu, void *)
{
	return true;
}
} // namespace

KTEST(smp_call, on_each_cpu_cond_skips_cpus_whose_condition_is_false)
{
	probe p[CPUS_SEEN] = {};
	int self = smp_processor_id();

	ASSERT_TRUE(self < static_cast<int>(CPUS_SEEN));
	memset(cond_asked, 0, sizeof(cond_asked));
	on_each_cpu_cond(cond_never, probe_per_cpu, p, true);
	EXPECT_EQ(atomic_read(&p[self].runs), 0);
	EXPECT_EQ(cond_asked[self], 1);

	on_each_cpu_cond(cond_always, probe_per_cpu, p, true);
	EXPECT_EQ(atomic_read(&p[self].runs), 1);
	EXPECT_TRUE(p[self].irqs_off);

	// A mask without this CPU leaves it out whatever the condition says.
	on_each_cpu_cond_mask(cond_always, probe_per_cpu, p, true, cpu_none_mask);
	EXPECT_EQ(atomic_read(&p[self].runs), 1);
}

KTEST(smp_call, many_with_only_this_cpu_runs_nothing)
{
	probe p = {};

	smp_call_function_many(cpumask_of(smp_processor_id()), probe_fn, &p, true);
	EXPECT_EQ(atomic_read(&p.runs), 0);
	if (cpumask_weight(cpu_online_mask) == 1) {
		smp_call_function(probe_fn, &p, 1);
		kick_all_cpus_sync();
		EXPECT_EQ(atomic_read(&p.runs), 0);
	}
}

KTEST(smp_call, drain_runs_synchronous_first_then_the_rest_in_order)
{
	probe sync = { .id = 1 }, first = { .id = 2 }, work = { .id = 3 }, last = { .id = 4 };
	call_single_data_t csd_sync = CSD_INIT(probe_fn, &sync);
	call_single_data_t csd_first = CSD_INIT(probe_fn, &first);
	call_single_data_t csd_last = CSD_INIT(probe_fn, &last);
	struct irq_work w = IRQ_WORK_INIT(probe_irq_work);
	unsigned long flags;

	sync.csd = &csd_sync;
	first.csd = &csd_first;
	last.csd = &csd_last;
	work_probe = &work;
	lock_as(&csd_sync, CSD_TYPE_SYNC);
	lock_as(&csd_first, CSD_TYPE_ASYNC);
	lock_as(&csd_last, CSD_TYPE_ASYNC);
	atomic_set(&w.node.a_flags, IRQ_WORK_CLAIMED | CSD_TYPE_IRQ_WORK);
	reset_order();

	local_irq_save(flags);
	push_local(&csd_first.node.llist);
	push_local(&w.node.llist);
	push_local(&csd_sync.node.llist);
	push_local(&csd_last.node.llist);
	generic_smp_call_function_single_interrupt();
	local_irq_restore(flags);

	ASSERT_EQ(atomic_read(&order_len), 4);
	EXPECT_EQ(order_log[0], 1);
	EXPECT_EQ(order_log[1], 2);
	EXPECT_EQ(order_log[2], 3);
	EXPECT_EQ(order_log[3], 4);
	// A waiter's descriptor is released after its function, the others before.
	EXPECT_TRUE(sync.locked_while_running);
	EXPECT_FALSE(first.locked_while_running);
	EXPECT_FALSE(last.locked_while_running);
	EXPECT_EQ(atomic_read(&csd_sync.node.a_flags), 0);
	EXPECT_EQ(atomic_read(&csd_first.node.a_flags), 0);
	EXPECT_EQ(atomic_read(&csd_last.node.a_flags), 0);
	EXPECT_FALSE(irq_work_is_busy(&w));
	EXPECT_TRUE(llist_empty(this_cpu_ptr(&call_single_queue)));
}

/* Before the offline-warning case: the warning is given once per boot. */
KTEST(smp_call, dying_step_runs_what_is_left_without_warning)
{
	probe p = {};
	call_single_data_t csd = CSD_INIT(probe_fn, &p);
	unsigned long flags;
	int cpu = smp_processor_id();

	lock_as(&csd, CSD_TYPE_ASYNC);
	ktest_capture_start();
	local_irq_save(flags);
	push_local(&csd.node.llist);
	set_cpu_online(static_cast<unsigned int>(cpu), false);
	EXPECT_EQ(smpcfd_dying_cpu(static_cast<unsigned int>(cpu)), 0);
	set_cpu_online(static_cast<unsigned int>(cpu), true);
	local_irq_restore(flags);
	ktest_capture_stop();

	EXPECT_EQ(atomic_read(&p.runs), 1);
	EXPECT_EQ(ktest_capture_count("offline CPU"), 0);
}

KTEST(smp_call, requests_reaching_an_offline_cpu_are_reported_once)
{
	probe a = {}, b = {}, w_probe = {};
	call_single_data_t csd_a = CSD_INIT(probe_fn, &a);
	call_single_data_t csd_b = CSD_INIT(probe_fn, &b);
	struct irq_work w = IRQ_WORK_INIT(probe_irq_work);
	unsigned long flags;
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	char line[32];

	work_probe = &w_probe;
	lock_as(&csd_a, CSD_TYPE_ASYNC);
	lock_as(&csd_b, CSD_TYPE_ASYNC);
	atomic_set(&w.node.a_flags, IRQ_WORK_CLAIMED | CSD_TYPE_IRQ_WORK);

	ktest_capture_start();
	local_irq_save(flags);
	set_cpu_online(cpu, false);
	push_local(&csd_a.node.llist);
	push_local(&w.node.llist);
	generic_smp_call_function_single_interrupt();
	push_local(&csd_b.node.llist);
	generic_smp_call_function_single_interrupt();
	set_cpu_online(cpu, true);
	local_irq_restore(flags);
	ktest_capture_stop();

	snprintf(line, sizeof(line), "IPI on offline CPU %u", cpu);
	EXPECT_EQ(ktest_capture_count(line), 1);
	EXPECT_EQ(ktest_capture_count("smp: IPI callback "), 2);
	EXPECT_EQ(ktest_capture_count(" sent to offline CPU"), 2);
	// Reported, but still run.
	EXPECT_EQ(atomic_read(&a.runs), 1);
	EXPECT_EQ(atomic_read(&b.runs), 1);
	EXPECT_EQ(atomic_read(&w_probe.runs), 1);
}

KTEST(smp_call, irq_work_for_a_cpu_past_the_table_is_refused)
{
	probe p = {};
	struct irq_work w = IRQ_WORK_INIT(probe_irq_work);

	work_probe = &p;
	ktest_capture_start();
	EXPECT_FALSE(irq_work_queue_on(&w, static_cast<int>(nr_cpu_ids)));
	EXPECT_FALSE(irq_work_queue_on(&w, -1));
	ktest_capture_stop();
	EXPECT_FALSE(irq_work_is_pending(&w));
	EXPECT_EQ(atomic_read(&p.runs), 0);
}

namespace {
struct on_cpu_probe {
	int cpu;
	bool irqs_on;
	bool task_context;
	bool from_worker;
};
int record_context(void *arg)
{
	auto *p = static_cast<on_cpu_probe *>(arg);

	p->cpu = smp_processor_id();
	p->irqs_on = !irqs_disabled();
	p->task_context = in_task();
	p->from_worker = current_work() != nullptr;
	return 100 + p->cpu;
}
} // namespace

KTEST(smp_call, call_on_cpu_runs_in_process_context_there_and_returns_its_result)
{
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		on_cpu_probe p = { .cpu = -1 };

		EXPECT_EQ(smp_call_on_cpu(cpu, record_context, &p, cpu & 1), 100 + static_cast<int>(cpu));
		EXPECT_EQ(p.cpu, static_cast<int>(cpu));
		EXPECT_TRUE(p.irqs_on);
		EXPECT_TRUE(p.task_context);
		EXPECT_TRUE(p.from_worker);
	}
}

KTEST(smp_call, call_on_cpu_refuses_cpus_that_cannot_run_it)
{
	on_cpu_probe p = { .cpu = -1 };
	unsigned int off = cpumask_first_zero(cpu_online_mask);

	EXPECT_EQ(smp_call_on_cpu(nr_cpu_ids, record_context, &p, false), -ENXIO);
	EXPECT_EQ(smp_call_on_cpu(~0u, record_context, &p, false), -ENXIO);
	if (off < nr_cpu_ids)
		EXPECT_EQ(smp_call_on_cpu(off, record_context, &p, false), -ENXIO);
	EXPECT_EQ(p.cpu, -1);
}

static const struct {
	const char *line;
	unsigned int max_cpus;	// 4096 is "unchanged"
	int nr_ids;		// -1 is "unchanged"
} cpu_limit_options[] = {
	{ "maxcpus=2", 2, -1 },
	{ "maxcpus=0", 0, -1 },
	{ "nosmp", 0, -1 },
	{ "maxcpus=-1", NR_CPUS, -1 },
	{ "nr_cpus=0", NR_CPUS, -1 },
	{ "nr_cpus=2", NR_CPUS, 2 },
	{ "nr_cpus=1000000", NR_CPUS, -1 },
};

KTEST_TABLE(smp_call, cpu_limit_options, cpu_limit_options, c)
{
	unsigned int saved_max = setup_max_cpus, saved_ids = nr_cpu_ids;
	char line[32];

	// Narrowing nr_cpu_ids under running CPUs would hide them from every mask walk.
	if (c.nr_ids >= 0 && static_cast<unsigned int>(c.nr_ids) < num_online_cpus())
		return ktest_skip(t, "would narrow the ids below the online CPUs");
	setup_max_cpus = NR_CPUS;
	strscpy(line, c.line, sizeof(line));
	parse_early_options(line);
	unsigned int max_cpus = setup_max_cpus, ids = nr_cpu_ids;
	setup_max_cpus = saved_max;
	nr_cpu_ids = saved_ids;

	EXPECT_EQ(max_cpus, c.max_cpus);
	// The option only ever narrows.
	unsigned int want = c.nr_ids < 0 ? saved_ids : static_cast<unsigned int>(c.nr_ids);
	EXPECT_EQ(ids, want < saved_ids ? want : saved_ids);
}

/* ------------------------------------------------------------ other CPUs */

KTEST(smp_call_remote, waiting_call_returns_after_the_function_ran_there)
{
	REMOTE_CPUS(rc, 1, "needs another online CPU (--smp 2)");
	probe p = { .delay_us = 2000 };
	int cpu = static_cast<int>(rc.cpu(0));

	rc.drain();
	EXPECT_EQ(smp_call_function_single(cpu, probe_fn, &p, 1), 0);
	EXPECT_EQ(READ_ONCE(p.finished), 1);
	EXPECT_EQ(atomic_read(&p.runs), 1);
	EXPECT_EQ(p.cpu, cpu);
	EXPECT_TRUE(p.irqs_off);
	EXPECT_EQ(atomic_read(&call_ipis[cpu]), 1);
}

KTEST(smp_call_remote, call_without_waiting_returns_before_it_runs)
{
	REMOTE_CPUS(rc, 1, "needs another online CPU (--smp 2)");
	probe p = {};
	int cpu = static_cast<int>(rc.cpu(0));

	EXPECT_EQ(smp_call_function_single(cpu, probe_fn, &p, 0), 0);
	EXPECT_EQ(atomic_read(&p.runs), 0);
	EXPECT_FALSE(remote_queue_empty(rc.cpu(0)));
	EXPECT_TRUE(llist_empty(this_cpu_ptr(&call_single_queue)));
	rc.drain();
	ASSERT_TRUE(wait_runs(&p, 1));
	EXPECT_EQ(p.cpu, cpu);
	EXPECT_TRUE(p.irqs_off);
	// This CPU's descriptor for calls without waiting is free again.
	EXPECT_EQ(smp_call_function_single(cpu, probe_fn, &p, 0), 0);
	EXPECT_TRUE(wait_runs(&p, 2));
}

KTEST(smp_call_remote, async_descriptor_is_busy_until_it_ran_and_one_ipi_per_burst)
{
	REMOTE_CPUS(rc, 1, "needs another online CPU (--smp 2)");
	probe a = { .id = 1 }, b = { .id = 2 };
	call_single_data_t csd_a, csd_b;
	int cpu = static_cast<int>(rc.cpu(0));
	INIT_CSD(&csd_a, probe_fn, &a);
	INIT_CSD(&csd_b, probe_fn, &b);
	reset_order();

	EXPECT_EQ(smp_call_function_single_async(cpu, &csd_a), 0);
	EXPECT_EQ(smp_call_function_single_async(cpu, &csd_a), -EBUSY);
	EXPECT_EQ(smp_call_function_single_async(cpu, &csd_b), 0);
	// The second request found the queue busy: its IPI was pending already.
	EXPECT_EQ(atomic_read(&call_ipis[cpu]), 1);
	rc.drain();
	ASSERT_TRUE(wait_runs(&a, 1));
	ASSERT_TRUE(wait_runs(&b, 1));
	EXPECT_EQ(order_log[0], 1);
	EXPECT_EQ(order_log[1], 2);
	EXPECT_EQ(a.cpu, cpu);
	EXPECT_EQ(smp_call_function_single_async(cpu, &csd_a), 0);
	EXPECT_TRUE(wait_runs(&a, 2));
	EXPECT_EQ(atomic_read(&a.runs), 2);
}

KTEST(smp_call_remote, irq_work_queued_for_another_cpu_runs_there)
{
	REMOTE_CPUS(rc, 1, "needs another online CPU (--smp 2)");
	probe p = {};
	struct irq_work w = IRQ_WORK_INIT(probe_irq_work);
	int cpu = static_cast<int>(rc.cpu(0));
	work_probe = &p;

	EXPECT_TRUE(irq_work_queue_on(&w, cpu));
	EXPECT_FALSE(irq_work_queue_on(&w, cpu));
	EXPECT_EQ(atomic_read(&call_ipis[cpu]), 1);
	rc.drain();
	ASSERT_TRUE(wait_runs(&p, 1));
	EXPECT_EQ(p.cpu, cpu);
	irq_work_sync(&w);
	EXPECT_FALSE(irq_work_is_busy(&w));
	EXPECT_EQ(atomic_read(&p.runs), 1);
}

KTEST(smp_call_remote, request_queued_before_going_offline_runs_in_the_dying_step)
{
	REMOTE_CPUS(rc, 1, "needs another online CPU (--smp 2)");
	probe p = {};
	call_single_data_t csd;
	int cpu = static_cast<int>(rc.cpu(0));
	holder *h = &rc.h[0];
	INIT_CSD(&csd, probe_fn, &p);

	// Queued while its IPI is held back; the CPU then goes offline.
	EXPECT_EQ(smp_call_function_single_async(cpu, &csd), 0);
	smp_store_release(&h->go_offline, 1);
	ASSERT_TRUE(wait_flag(&h->go_offline, 2));
	EXPECT_EQ(smp_call_function_single(cpu, probe_fn, &p, 1), -ENXIO);
	EXPECT_EQ(atomic_read(&p.runs), 0);
	smp_store_release(&h->run_dying, 1);
	ASSERT_TRUE(wait_flag(&h->run_dying, 2));
	EXPECT_EQ(atomic_read(&p.runs), 1);
	EXPECT_EQ(p.cpu, cpu);
	EXPECT_EQ(atomic_read(&csd.node.a_flags), 0);
	EXPECT_TRUE(remote_queue_empty(rc.cpu(0)));
}

KTEST(smp_call_remote, on_each_cpu_runs_everywhere_and_the_condition_picks)
{
	REMOTE_CPUS(rc, 1, "needs another online CPU (--smp 2)");
	probe p[CPUS_SEEN] = {};
	unsigned int self = static_cast<unsigned int>(smp_processor_id()), cpu;
	int other = static_cast<int>(rc.cpu(0));

	ASSERT_TRUE(self < CPUS_SEEN && rc.cpu(0) < CPUS_SEEN);
	rc.drain();
	EXPECT_EQ(on_each_cpu(probe_per_cpu, p, 1), 0);
	for_each_online_cpu(cpu)
		if (cpu < CPUS_SEEN)
			EXPECT_EQ(atomic_read(&p[cpu].runs), 1);
	EXPECT_TRUE(p[self].irqs_off);
	EXPECT_TRUE(p[other].irqs_off);
	EXPECT_EQ(atomic_read(&call_ipis[other]), 1);

	memset(cond_asked, 0, sizeof(cond_asked));
	on_each_cpu_cond(cond_never, probe_per_cpu, p, true);
	EXPECT_EQ(cond_asked[self], 1);
	EXPECT_EQ(cond_asked[other], 1);
	EXPECT_EQ(atomic_read(&p[self].runs), 1);
	EXPECT_EQ(atomic_read(&p[other].runs), 1);
	EXPECT_EQ(atomic_read(&call_ipis[other]), 1);	// only on_each_cpu's
}

KTEST(smp_call_remote, many_sends_one_ipi_to_the_mask_and_waits_for_all)
{
	REMOTE_CPUS(rc, 2, "needs two other online CPUs (--smp 3)");
	probe p[CPUS_SEEN] = {};
	unsigned int self = static_cast<unsigned int>(smp_processor_id());
	unsigned int a = rc.cpu(0), b = rc.cpu(1);
	struct cpumask mask;

	ASSERT_TRUE(self < CPUS_SEEN && a < CPUS_SEEN && b < CPUS_SEEN);
	cpumask_clear(&mask);
	cpumask_set_cpu(self, &mask);
	cpumask_set_cpu(a, &mask);
	cpumask_set_cpu(b, &mask);
	p[a].delay_us = 1000;
	p[b].delay_us = 2000;

	rc.drain();
	smp_call_function_many(&mask, probe_per_cpu, p, true);
	EXPECT_EQ(atomic_read(&p[self].runs), 0);
	EXPECT_EQ(READ_ONCE(p[a].finished), 1);
	EXPECT_EQ(READ_ONCE(p[b].finished), 1);
	EXPECT_EQ(p[a].cpu, static_cast<int>(a));
	EXPECT_EQ(p[b].cpu, static_cast<int>(b));
	EXPECT_EQ(atomic_read(&call_ipi_sends), 1);
	EXPECT_EQ(atomic_read(&call_ipis[a]), 1);
	EXPECT_EQ(atomic_read(&call_ipis[b]), 1);

	// Skipped CPUs get no request and no IPI, but are asked.
	memset(cond_asked, 0, sizeof(cond_asked));
	p[a].delay_us = p[b].delay_us = 0;
	on_each_cpu_cond_mask(cond_never, probe_per_cpu, p, true, &mask);
	EXPECT_EQ(atomic_read(&call_ipi_sends), 1);
	EXPECT_EQ(cond_asked[a] + cond_asked[b], 2);

	// Without waiting: the CPUs' descriptors are reused only once free.
	smp_call_function_many(&mask, probe_per_cpu, p, false);
	smp_call_function_many(&mask, probe_per_cpu, p, true);
	EXPECT_EQ(atomic_read(&p[a].runs), 3);
	EXPECT_EQ(atomic_read(&p[b].runs), 3);
	EXPECT_EQ(atomic_read(&p[self].runs), 0);
}
