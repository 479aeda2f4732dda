/*
 * The RCU tree at work: its shape, the counter's wrap-safe comparisons,
 * the forcing-delay setters, extended-quiescent-state nesting, and the
 * waiting primitives against the running grace-period thread. The
 * torture case keeps a reader on every CPU inside its section while a
 * timer swaps and frees the object it holds; freeing poisons, and the
 * readers look. The barrier waits for callbacks queued on every CPU.
 */
#include <tovek/jiffies.h>
#include <tovek/ktest.h>
#include <tovek/ktest_cpus.h>
#include <tovek/ktest_wait.h>
#include <tovek/moduleparam.h>
#include <tovek/rcupdate.h>
#include <tovek/sched_clock.h>
#include <tovek/sched.h>
#include <tovek/string.h>
#include <tovek/time64.h>
#include <tovek/timer.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <uapi/tovek/errno.h>
#include "../tree.h"

namespace {

/* Waiting needs a task that may sleep while the grace-period thread runs. */
bool can_wait(struct ktest *t)
{
	if (!READ_ONCE(rcu_state.gp_kthread) || is_idle_task(current)) {
		ktest_skip(t, "no grace-period thread, or the runner cannot sleep");
		return false;
	}
	return true;
}

} // namespace

/* ------------------------------------------------------------- shape */

/*
 * The tree this boot built, whatever nr_cpu_ids and rcu_fanout_leaf are:
 * the fewest levels whose capacity holds every CPU, each level's nodes
 * covering the CPUs in order without gap or overlap, each node inside
 * its parent at the parent's next slot, and each possible CPU in the
 * leaf it reports to. A failed row is the node's index, then the CPU's.
 */
KTEST(rcu_tree, node_covers_its_cpus)
{
	const int nr = static_cast<int>(nr_cpu_ids);
	int levels = 1;
	for (long cap = rcu_fanout_leaf; cap < nr; cap *= RCU_FANOUT)
		levels++;
	ASSERT_EQ(rcu_num_lvls, levels);
	int nodes = 0;
	for (int i = 0; i < rcu_num_lvls; i++) {
		long cap = rcu_fanout_leaf;  // CPUs under one node of level i
		for (int j = i; j < rcu_num_lvls - 1; j++)
			cap *= RCU_FANOUT;
		EXPECT_EQ(num_rcu_lvl[i], static_cast<int>((nr + cap - 1) / cap));
		EXPECT_TRUE(rcu_state.level[i] == &rcu_state.node[nodes]);
		nodes += num_rcu_lvl[i];
	}
	ASSERT_EQ(rcu_num_nodes, nodes);
	EXPECT_TRUE(rcu_state.level[rcu_num_lvls] == nullptr);

	for (int i = 0; i < rcu_num_lvls; i++) {
		int next_cpu = 0;
		const struct rcu_node *end = rcu_state.level[i] + num_rcu_lvl[i];
		for (const struct rcu_node *rnp = rcu_state.level[i]; rnp < end; rnp++) {
			t->row = static_cast<int>(rnp - rcu_state.node);
			EXPECT_EQ(static_cast<int>(rnp->level), i);
			EXPECT_EQ(rnp->grplo, next_cpu);
			EXPECT_LE(rnp->grplo, rnp->grphi);
			next_cpu = rnp->grphi + 1;
			const struct rcu_node *parent = rnp->parent;
			if (i == 0) {
				EXPECT_TRUE(parent == nullptr);
				EXPECT_EQ(rnp->grpmask, 0UL);
				continue;
			}
			ASSERT_TRUE(parent != nullptr);
			EXPECT_EQ(static_cast<int>(parent->level), i - 1);
			EXPECT_LE(parent->grplo, rnp->grplo);
			EXPECT_LE(rnp->grphi, parent->grphi);
			EXPECT_LT(static_cast<int>(rnp->grpnum), RCU_FANOUT);
			EXPECT_EQ(rnp->grpmask, 1UL << rnp->grpnum);
			// A parent's first child takes slot 0, each sibling the next.
			if (rnp->grplo == parent->grplo) {
				EXPECT_EQ(static_cast<int>(rnp->grpnum), 0);
			} else {
				EXPECT_TRUE((rnp - 1)->parent == parent);
				EXPECT_EQ(static_cast<int>(rnp->grpnum), (rnp - 1)->grpnum + 1);
			}
		}
		EXPECT_EQ(next_cpu, nr);  // the level covers every CPU
	}

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		t->row = static_cast<int>(cpu);
		const struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
		const struct rcu_node *leaf = rdp->mynode;
		ASSERT_TRUE(leaf != nullptr);
		EXPECT_TRUE(rcu_is_leaf_node(leaf));
		EXPECT_LE(leaf->grplo, static_cast<int>(cpu));
		EXPECT_LE(static_cast<int>(cpu), leaf->grphi);
		EXPECT_LE(leaf->grphi - leaf->grplo + 1, rcu_fanout_leaf);
		EXPECT_EQ(rdp->grpmask, 1UL << (cpu - leaf->grplo));
	}
	t->row = -1;
}

/*
 * After a grace period the boot CPU's leaf waits for its online CPUs,
 * and each node on the way to the root waits for the child it came from
 * (among its other children with online CPUs).
 */
KTEST(rcu_tree, boot_cpu_waited_for_along_its_path)
{
	struct rcu_data *rdp = &per_cpu(rcu_data, 0);
	EXPECT_TRUE(rdp->mynode == rcu_first_leaf_node());
	EXPECT_EQ(rdp->grpmask, 1UL);
	EXPECT_TRUE(racy_read(rdp->mynode->qsmaskinitnext) & 1UL);
	EXPECT_EQ(rcu_state.n_online_cpus, static_cast<int>(num_online_cpus()));
	if (!can_wait(t))
		return;
	unsigned long cookie = start_poll_synchronize_rcu();
	ASSERT_TRUE(ktest_wait_until([&] { return poll_state_synchronize_rcu(cookie); }, 2000));
	// Every online CPU of the leaf is waited for, the boot CPU among them.
	unsigned long leaf_mask = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (per_cpu(rcu_data, cpu).mynode == rdp->mynode)
			leaf_mask |= per_cpu(rcu_data, cpu).grpmask;
	EXPECT_EQ(racy_read(rdp->mynode->qsmaskinit), leaf_mask);
	for (struct rcu_node *rnp = rdp->mynode; rnp->parent; rnp = rnp->parent) {
		t->row = rnp->level;
		EXPECT_TRUE(racy_read(rnp->parent->qsmaskinit) & rnp->grpmask);
	}
	t->row = -1;
}

/* ------------------------------------------------- sequence numbers */

static const struct {
	unsigned long cur, s;
	bool done, started;
} seq_cases[] = {
	{ 8, 12, false, false },   // idle at 8: the grace period ending at 12 has not started
	{ 9, 12, false, true },    // running: it has
	{ 12, 12, true, true },
	{ 16, 12, true, true },
	{ ~0UL - 3, 0, false, false },  // across the wrap, 0 is still ahead
	{ 1, 4, false, true },
	{ 4, ~0UL - 3, true, true },  // and ~0-3 behind
};

KTEST_TABLE(rcu_tree, sequence_comparisons_survive_wrap, seq_cases, c)
{
	unsigned long cur = c.cur;
	EXPECT_EQ(rcu_seq_done(&cur, c.s), c.done);
	EXPECT_EQ(rcu_seq_started(&cur, c.s), c.started);
}

KTEST(rcu_tree, sequence_snapshot_needs_a_full_grace_period)
{
	unsigned long idle = 0xfffffffffffffb50UL, running = idle + 1;
	EXPECT_EQ(rcu_seq_snap(&idle), idle + 4);     // the next one will do
	EXPECT_EQ(rcu_seq_snap(&running), idle + 8);  // the running one began too early
	rcu_seq_start(&idle);
	EXPECT_EQ(idle, running);
	rcu_seq_end(&idle);
	EXPECT_EQ(idle, 0xfffffffffffffb54UL);
}

/* --------------------------------------------------- forcing delays */

static const struct {
	bool next;
	const char *val;
	int err;
	unsigned long stored;
} fqs_cases[] = {
	{ false, "0", 0, 0 },
	{ true, "0", 0, 1 },       // zero would spin
	{ false, "200", 0, 100 },
	{ true, "0x10", 0, 16 },
	{ true, "1000", 0, 100 },
	{ false, "abc", -EINVAL, 77 },
};

KTEST_TABLE(rcu_tree, forcing_delay_setters_clamp, fqs_cases, c)
{
	unsigned long value = 77;
	struct kernel_param kp = { .name = "x", .mod = nullptr, .ops = nullptr, .perm = 0,
				   .level = -1, .flags = 0, .arg = &value };
	unsigned long saved_first = jiffies_till_first_fqs, saved_next = jiffies_till_next_fqs;
	unsigned long saved_sched = jiffies_to_sched_qs;
	int err = c.next ? param_set_next_fqs_jiffies(c.val, &kp) : param_set_first_fqs_jiffies(c.val, &kp);
	EXPECT_EQ(err, c.err);
	EXPECT_EQ(value, c.stored);
	jiffies_till_first_fqs = saved_first;
	jiffies_till_next_fqs = saved_next;
	jiffies_to_sched_qs = saved_sched;
}

/* -------------------------------------- extended quiescent states */

KTEST(rcu_tree, nmi_inside_irq_inside_idle_nests_and_unwinds)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	static const struct {
		void (*step)(void);
		long nesting, nmi_nesting;
		bool watching;
	} steps[] = {
		{ rcu_idle_enter, 0, 0, false },
		{ rcu_irq_enter, 0, 1, true },
		{ rcu_nmi_enter, 0, 3, true },
		{ rcu_nmi_exit, 0, 1, true },
		{ rcu_irq_exit, 0, 0, false },
		{ rcu_idle_exit, 1, DYNTICK_IRQ_NONIDLE, true },
	};
	unsigned long flags;
	local_irq_save(flags);
	int snap = rcu_dynticks_snap(rdp);
	bool ok[ARRAY_SIZE(steps)][3];
	for (unsigned int i = 0; i < ARRAY_SIZE(steps); i++) {
		steps[i].step();
		ok[i][0] = rdp->dynticks_nesting == steps[i].nesting;
		ok[i][1] = rdp->dynticks_nmi_nesting == steps[i].nmi_nesting;
		ok[i][2] = rcu_is_watching() == steps[i].watching;
	}
	int after = rcu_dynticks_snap(rdp);
	local_irq_restore(flags);
	for (unsigned int i = 0; i < ARRAY_SIZE(steps); i++) {
		EXPECT_TRUE(ok[i][0]);
		EXPECT_TRUE(ok[i][1]);
		EXPECT_TRUE(ok[i][2]);
	}
	// Two trips through an extended quiescent state: the forcing scan can tell.
	EXPECT_EQ(after - snap, 4 * RCU_DYNTICKS_IDX);
}

/*
 * A quiescent state noted for an earlier grace period must not end the
 * current one: the report is dropped and a fresh one asked for.
 */
KTEST(rcu_tree, stale_report_is_dropped_and_a_new_one_asked_for)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rdp->mynode;
	unsigned long flags;

	local_irq_save(flags);  // no tick or soft interrupt may look meanwhile
	unsigned long saved_gp_seq = rdp->gp_seq;
	bool saved_needs = rdp->core_needs_qs;
	unsigned long qsmask = racy_read(rnp->qsmask);
	rdp->gp_seq = racy_read(rnp->gp_seq) - (1UL << RCU_SEQ_CTR_SHIFT);
	rdp->cpu_no_qs.b.norm = false;
	rdp->core_needs_qs = true;
	rcu_report_qs_rdp(rdp);
	bool asks_again = rdp->cpu_no_qs.b.norm;
	bool still_needs = rdp->core_needs_qs;
	unsigned long qsmask_after = racy_read(rnp->qsmask);
	rdp->gp_seq = saved_gp_seq;
	rdp->core_needs_qs = saved_needs;
	local_irq_restore(flags);

	EXPECT_TRUE(asks_again);
	EXPECT_TRUE(still_needs);
	EXPECT_EQ(qsmask_after, qsmask);
}

/* ------------------------------------------------------- waiting */

KTEST(rcu_tree, grace_period_thread_runs)
{
	struct task_struct *gp = READ_ONCE(rcu_state.gp_kthread);
	ASSERT_TRUE(gp != nullptr);
	EXPECT_STREQ(gp->comm, "rcu_sched");
	EXPECT_EQ(rcu_scheduler_fully_active, 1);
}

KTEST(rcu_tree, synchronize_rcu_on_one_cpu_queues_nothing)
{
	if (rcu_state.n_online_cpus != 1) {
		ktest_skip(t, "more than one CPU online");
		return;
	}
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	long queued = rcu_segcblist_n_cbs(&rdp->cblist);
	unsigned long gp_seq = rcu_get_gp_seq();
	synchronize_rcu();
	EXPECT_EQ(rcu_segcblist_n_cbs(&rdp->cblist), queued);
	EXPECT_EQ(rcu_get_gp_seq(), gp_seq);
}

/*
 * A cookie taken while a grace period runs needs the next one too:
 * readers may predate it. The grace-period thread cannot end the grace
 * period it started until this task gives up the CPU again, so a task
 * that yields to it finds the grace period running when it is back.
 */
KTEST(rcu_tree, cookie_taken_mid_grace_period_needs_the_next)
{
	if (!can_wait(t))
		return;
	unsigned long cookie = 0, running = 0;
	for (int tries = 0; tries < 100 && !rcu_seq_state(running); tries++) {
		(void)start_poll_synchronize_rcu();
		schedule();  // still runnable: the thread starts the grace period, then we are back
		if (rcu_gp_in_progress()) {
			cookie = get_state_synchronize_rcu();
			running = rcu_get_gp_seq();
		} else {
			schedule_timeout_uninterruptible(1);
		}
	}
	ASSERT_TRUE(rcu_seq_state(running) != 0);

	unsigned long end = rcu_seq_endval(&running);
	ASSERT_TRUE(ktest_wait_until([&] { return rcu_seq_done(&rcu_state.gp_seq, end); }, 2000));
	// Unless another grace period has also ended meanwhile, the cookie is not done.
	if (ULONG_CMP_LT(rcu_get_gp_seq(), end + (1UL << RCU_SEQ_CTR_SHIFT)))
		EXPECT_FALSE(poll_state_synchronize_rcu(cookie));
	(void)start_poll_synchronize_rcu();
	EXPECT_TRUE(ktest_wait_until([&] { return poll_state_synchronize_rcu(cookie); }, 2000));
	EXPECT_TRUE(rcu_seq_done(&rcu_state.gp_seq, end + (1UL << RCU_SEQ_CTR_SHIFT)));
}

/* ------------------------------------------------------- callbacks */

namespace {
int barrier_ran;
void count_callback(struct callback_head *)
{
	WRITE_ONCE(barrier_ran, barrier_ran + 1);
}
} // namespace

KTEST(rcu_tree, barrier_waits_for_every_earlier_callback)
{
	if (!can_wait(t))
		return;
	static struct callback_head heads[64];
	barrier_ran = 0;
	for (auto &h : heads)
		call_rcu(&h, count_callback);
	EXPECT_LT(READ_ONCE(barrier_ran), 64);  // none without a grace period
	rcu_barrier();
	EXPECT_EQ(READ_ONCE(barrier_ran), 64);
	rcu_barrier();  // nothing queued: returns without a grace period to wait for
	EXPECT_EQ(READ_ONCE(barrier_ran), 64);
}

/* ---------------------------------------------------------- torture */

namespace {

constexpr int GOOD = 0x600d, POISON = 0x6b6b6b6b;
constexpr int POOL = 64;
constexpr int NR_TORTURE_READERS = 8;

struct torture_obj {
	struct callback_head rh;
	int value;
	bool live;
};

struct {
	struct torture_obj pool[POOL];
	struct torture_obj *cur;
	struct timer_list timer;
	bool stop;
	int readers_inside;
	int swaps_while_inside;
	int frees;
	int bad;
	struct ktest_cpu_thread readers[NR_TORTURE_READERS];
} torture;

void torture_free(struct callback_head *rh)
{
	struct torture_obj *o = container_of(rh, struct torture_obj, rh);
	WRITE_ONCE(o->value, POISON);
	WRITE_ONCE(o->live, false);
	torture.frees++;
}

/* Publishes a fresh object and frees the old one after a grace period. */
void torture_swap(struct timer_list *)
{
	for (auto &o : torture.pool) {
		if (READ_ONCE(o.live))
			continue;
		o.value = GOOD;
		o.live = true;
		struct torture_obj *old = torture.cur;
		rcu_assign_pointer(torture.cur, &o);
		if (old)
			call_rcu(&old->rh, torture_free);
		if (__atomic_load_n(&torture.readers_inside, __ATOMIC_RELAXED))
			torture.swaps_while_inside++;
		break;
	}
	if (!READ_ONCE(torture.stop))
		mod_timer(&torture.timer, jiffies + 1);
}

/* Holds one object for a few ticks, checking it is never freed underneath. */
int long_reader(void)
{
	int bad = 0;
	rcu_read_lock();
	__atomic_fetch_add(&torture.readers_inside, 1, __ATOMIC_RELAXED);
	struct torture_obj *o = rcu_dereference(torture.cur);
	unsigned long until = jiffies + 3;
	while (time_before(jiffies, until)) {
		if (o && READ_ONCE(o->value) != GOOD)
			bad++;
		cpu_relax();
	}
	__atomic_fetch_sub(&torture.readers_inside, 1, __ATOMIC_RELAXED);
	rcu_read_unlock();
	return bad;
}

void torture_reader(void *)
{
	int bad = 0;
	for (int round = 0; round < 20; round++) {
		bad += long_reader();
		schedule_timeout_uninterruptible(1);  // a quiescent state between readers
	}
	__atomic_fetch_add(&torture.bad, bad, __ATOMIC_RELAXED);
}

} // namespace

/*
 * A reader on every online CPU at once (up to eight) while the timer on
 * this CPU swaps and frees: each CPU must have passed a quiescent state
 * before what it read is freed.
 */
KTEST(rcu_tree, torture_no_free_under_a_long_reader)
{
	if (!can_wait(t))
		return;
	unsigned int cpus[NR_TORTURE_READERS];
	unsigned int n = min(num_online_cpus(), static_cast<unsigned int>(NR_TORTURE_READERS));
	if (!ktest_online_cpus(t, n, cpus))
		return;
	memset(&torture, 0, sizeof(torture));
	timer_setup(&torture.timer, torture_swap, 0);
	mod_timer(&torture.timer, jiffies + 1);
	ASSERT_TRUE(ktest_cpu_threads_run(torture.readers, cpus, n, torture_reader, 20000));
	// Grace periods ended between the readers' sections on every CPU.
	int freed_meanwhile = READ_ONCE(torture.frees);
	WRITE_ONCE(torture.stop, true);
	del_timer_sync(&torture.timer);
	if (torture.cur)
		call_rcu(&torture.cur->rh, torture_free);
	rcu_barrier();
	EXPECT_EQ(torture.bad, 0);
	EXPECT_LT(0, torture.swaps_while_inside);  // or the readers proved nothing
	EXPECT_LT(0, freed_meanwhile);
	for (auto &o : torture.pool)
		EXPECT_FALSE(o.live);
}

namespace {

constexpr int CBS_PER_CPU = 16;

struct {
	struct callback_head heads[NR_TORTURE_READERS][CBS_PER_CPU];
	int ran[NR_TORTURE_READERS];
	struct ktest_cpu_thread th[NR_TORTURE_READERS];
} spread;

void spread_callback(struct callback_head *rh)
{
	unsigned int i = static_cast<unsigned int>((rh - &spread.heads[0][0]) / CBS_PER_CPU);
	__atomic_fetch_add(&spread.ran[i], 1, __ATOMIC_RELAXED);
}

void spread_queue(void *arg)
{
	unsigned int i = static_cast<unsigned int>(reinterpret_cast<unsigned long>(arg));
	for (auto &h : spread.heads[i])
		call_rcu(&h, spread_callback);
}

} // namespace

/* The barrier waits for the callbacks of every CPU, not only this one's. */
KTEST(rcu_tree, barrier_waits_for_callbacks_queued_on_every_cpu)
{
	if (!can_wait(t))
		return;
	unsigned int cpus[NR_TORTURE_READERS];
	unsigned int n = min(num_online_cpus(), static_cast<unsigned int>(NR_TORTURE_READERS));
	if (n < 2) {
		ktest_skip(t, "needs a second online CPU (--smp 2)");
		return;
	}
	if (!ktest_online_cpus(t, n, cpus))
		return;
	memset(&spread, 0, sizeof(spread));
	ASSERT_TRUE(ktest_cpu_threads_run(spread.th, cpus, n, spread_queue, 5000));
	rcu_barrier();
	for (unsigned int i = 0; i < n; i++)
		EXPECT_EQ(__atomic_load_n(&spread.ran[i], __ATOMIC_RELAXED), CBS_PER_CPU);
}

namespace {

/* A callback that queues itself again, on its CPU, until told to stop. */
struct {
	struct callback_head head;
	u64 deadline;
	bool stop;
	bool ended;
	unsigned long runs;
	struct ktest_cpu_thread th;
} chain;

void chain_callback(struct callback_head *rh)
{
	chain.runs++;
	if (READ_ONCE(chain.stop) || local_clock() > chain.deadline) {
		WRITE_ONCE(chain.ended, true);
		return;
	}
	call_rcu(rh, chain_callback);
}

void chain_start(void *)
{
	call_rcu(&chain.head, chain_callback);
}

} // namespace

/*
 * The barrier waits for what was queued before it, not for a CPU's list
 * to drain: a callback that keeps queueing itself on another CPU does
 * not hold it up.
 */
KTEST(rcu_tree, barrier_does_not_wait_for_later_callbacks_of_another_cpu)
{
	if (!can_wait(t))
		return;
	unsigned int cpus[2];
	if (!ktest_online_cpus(t, 2, cpus))
		return;
	memset(&chain, 0, sizeof(chain));
	chain.deadline = local_clock() + 10 * NSEC_PER_SEC;
	ASSERT_EQ(ktest_cpu_thread_start(&chain.th, cpus[1], chain_start, nullptr), 0);
	ASSERT_TRUE(ktest_cpu_thread_wait(&chain.th, 5000));
	ASSERT_TRUE(ktest_wait_until([] { return READ_ONCE(chain.runs) >= 2; }, 2000));
	rcu_barrier();
	EXPECT_FALSE(READ_ONCE(chain.ended));  // returned while the chain still ran
	WRITE_ONCE(chain.stop, true);
	EXPECT_TRUE(ktest_wait_until([] { return READ_ONCE(chain.ended); }, 2000));
	rcu_barrier();
}

/* The caller itself may still hold what it hands to call_rcu. */
KTEST(rcu_tree, callback_waits_for_the_reader_that_queued_it)
{
	if (!can_wait(t))
		return;
	static struct torture_obj o;
	o.value = GOOD;
	o.live = true;
	rcu_read_lock();
	call_rcu(&o.rh, torture_free);
	unsigned long until = jiffies + 5;
	bool freed_inside = false;
	while (time_before(jiffies, until))
		freed_inside |= READ_ONCE(o.value) != GOOD;
	rcu_read_unlock();
	EXPECT_FALSE(freed_inside);
	rcu_barrier();
	EXPECT_EQ(READ_ONCE(o.value), POISON);
}
