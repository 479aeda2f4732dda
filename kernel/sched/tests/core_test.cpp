/*
 * The schedule core: a switch to a new task and back, the voluntary
 * rescheduling point, sleeping with a signal pending, and scheduling
 * with a raised preemption count.
 */
#include <tovek/bug.h>
#include <tovek/completion.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <asm/sysreg.h>
#include "../sched.h"
#include "ktask.h"

namespace {

struct probe {
	struct task_struct *seen_current;
	unsigned long sp;
	unsigned long stack; // the task's stack while it ran: it goes with the task
	int runs;
};

void record_self(void *arg)
{
	auto *pr = static_cast<struct probe *>(arg);
	pr->seen_current = current;
	pr->sp = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
	pr->stack = task_stack_page(current);
	pr->runs++;
}

} // namespace

/* A new task runs as current on its own stack, and the runner gets the CPU back when it ends. */
KTEST(sched_core, switch_to_new_task_and_back)
{
	struct probe pr = {};
	struct task_struct *p = ktask_create(record_self, &pr, "ktest-switch", 0);
	ASSERT_TRUE(p != nullptr);
	struct task_struct *self = current;
	unsigned long long switches = nr_context_switches();
	ktask_start(p);
	ASSERT_TRUE(ktask_wait_dead(p, 2000));
	EXPECT_TRUE(current == self);
	EXPECT_TRUE(curr_task(smp_processor_id()) == self);
	EXPECT_TRUE(pr.seen_current == p);
	EXPECT_EQ(pr.runs, 1);
	EXPECT_TRUE(pr.sp > pr.stack && pr.sp < pr.stack + THREAD_SIZE);
	EXPECT_TRUE(p->stack == nullptr); // released with the task's last switch away
	EXPECT_GE(nr_context_switches(), switches + 2);
	EXPECT_EQ(p->on_rq, 0);
	EXPECT_EQ(p->sched_info.pcount, 1UL);
	ktask_free(p);
}

/* _cond_resched switches only when a reschedule is due and no interrupt is being served. */
KTEST(sched_core, cond_resched_yields_only_when_due)
{
	EXPECT_EQ(_cond_resched(), 0);  // nothing due

	ktask_runner_yields lowest;
	struct probe pr = {};
	struct task_struct *p = ktask_create(record_self, &pr, "ktest-yield", 0);
	ASSERT_TRUE(p != nullptr);
	ktask_start(p);  // a normal task woken over an idle-policy one asks for the CPU
	EXPECT_TRUE(need_resched());

	__preempt_count_add(SOFTIRQ_OFFSET);
	EXPECT_EQ(_cond_resched(), 0);
	__preempt_count_sub(SOFTIRQ_OFFSET);
	EXPECT_EQ(pr.runs, 0);

	// Due now, it switches. Whether the flag is clear when the runner is
	// back is not its to say: with the lowest policy, any kernel thread
	// woken meanwhile asks for the CPU again.
	EXPECT_EQ(_cond_resched(), 1);
	ASSERT_TRUE(ktask_wait_dead(p, 2000));
	EXPECT_EQ(pr.runs, 1);
	ktask_free(p);
}

namespace {

struct sleeper {
	unsigned int state_after;
	int on_rq_after;
	unsigned long nvcsw;
};

void sleep_with_signal_pending(void *arg)
{
	auto *s = static_cast<struct sleeper *>(arg);
	set_thread_flag(TF_SIGPENDING);
	set_current_state(TSTATE_INTERRUPTIBLE);
	schedule();
	s->state_after = current->__state;
	s->on_rq_after = current->on_rq;
	s->nvcsw = current->nvcsw;
	clear_thread_flag(TF_SIGPENDING);
}

} // namespace

/* An interruptible sleep with a signal pending stays queued and comes back running. */
KTEST(sched_core, signal_pending_keeps_interruptible_sleeper_queued)
{
	struct sleeper s = { 0xdead, -1, 0 };
	struct task_struct *p = ktask_create(sleep_with_signal_pending, &s, "ktest-sig", 0);
	ASSERT_TRUE(p != nullptr);
	ktask_start(p);
	ASSERT_TRUE(ktask_wait_dead(p, 2000));
	EXPECT_EQ(s.state_after, TSTATE_RUNNING);
	EXPECT_EQ(s.on_rq_after, ONRQ_QUEUED);
	ktask_free(p);
}

/* Scheduling with a raised count is reported, taints as a warning and goes on with a clean count. */
KTEST(sched_core, scheduling_while_atomic_is_reported_and_survived)
{
	bool was_tainted = test_taint(TAINT_WARN);
	clear_bit(TAINT_WARN, &tainted_mask);
	char want[64];
	snprintf(want, sizeof(want), "BUG: scheduling while atomic: %s/%d/0x%08x", current->comm, current->pid, 1);

	preempt_disable();
	ktest_capture_start();
	schedule();
	const char *log = ktest_capture_stop();

	EXPECT_EQ(preempt_count(), 0u);
	EXPECT_TRUE(strstr(log, want) != nullptr);
	EXPECT_TRUE(test_taint(TAINT_WARN));
	if (!was_tainted)
		clear_bit(TAINT_WARN, &tainted_mask);
}

namespace {

struct tls_pair {
	struct completion a_waits, b_waits;
	u64 a_seen, b_seen;
};

void tls_a(void *arg)
{
	auto *t = static_cast<struct tls_pair *>(arg);
	write_sysreg(0xaaaa, tpidr_el0);
	wait_for_completion(&t->a_waits);
	t->a_seen = read_sysreg(tpidr_el0);
	complete(&t->b_waits);
}

void tls_b(void *arg)
{
	auto *t = static_cast<struct tls_pair *>(arg);
	write_sysreg(0xbbbb, tpidr_el0);
	complete(&t->a_waits);
	wait_for_completion(&t->b_waits);
	t->b_seen = read_sysreg(tpidr_el0);
}

} // namespace

/* Each task keeps its own TLS register across switches, the runner too. */
KTEST(sched_core, tls_register_follows_the_task)
{
	u64 saved = read_sysreg(tpidr_el0);
	write_sysreg(0x1234, tpidr_el0);
	struct tls_pair pair = {};
	init_completion(&pair.a_waits);
	init_completion(&pair.b_waits);
	struct task_struct *a = ktask_create(tls_a, &pair, "ktest-tls-a", 0);
	struct task_struct *b = ktask_create(tls_b, &pair, "ktest-tls-b", 0);
	ASSERT_TRUE(a && b);
	ktask_start(a);
	ASSERT_TRUE(ktask_wait_asleep(a, 2000));
	ktask_start(b);
	bool done = ktask_wait_dead(a, 2000) && ktask_wait_dead(b, 2000);
	EXPECT_EQ(read_sysreg(tpidr_el0), 0x1234ULL);
	write_sysreg(saved, tpidr_el0);
	ASSERT_TRUE(done);
	EXPECT_EQ(pair.a_seen, 0xaaaaULL);
	EXPECT_EQ(pair.b_seen, 0xbbbbULL);
	EXPECT_GE(a->nvcsw, 1UL);
	ktask_free(a);
	ktask_free(b);
}

static const struct {
	unsigned int state;
	char letter;
} state_letters[] = {
	{ TSTATE_RUNNING, 'R' },
	{ TSTATE_INTERRUPTIBLE, 'S' },
	{ TSTATE_UNINTERRUPTIBLE, 'D' },
	{ TSTATE_KILLABLE, 'D' },
	{ TSTATE_STOPPED, 'T' },
	{ TSTATE_TRACED, 't' },
	{ TSTATE_PARKED, 'P' },
	{ TSTATE_IDLE, 'I' },  // an idle sleeper is not a "D" one
};

KTEST_TABLE(sched_core, report_letter_of_state, state_letters, c)
{
	struct task_struct p = {};
	p.__state = c.state;
	EXPECT_EQ(task_state_to_char(&p), c.letter);
}

namespace {

struct notified {
	struct preempt_notifier n;
	struct completion resume;
	int ins, outs;
	struct task_struct *next_seen;
};

void note_in(struct preempt_notifier *n, int)
{
	container_of(n, struct notified, n)->ins++;
}

void note_out(struct preempt_notifier *n, struct task_struct *next)
{
	auto *w = container_of(n, struct notified, n);
	w->outs++;
	w->next_seen = next;
}

struct preempt_ops note_ops = { note_in, note_out };

void sleep_notified(void *arg)
{
	auto *w = static_cast<struct notified *>(arg);
	preempt_notifier_init(&w->n, &note_ops);
	preempt_notifier_register(&w->n);
	wait_for_completion(&w->resume);
	preempt_notifier_unregister(&w->n);
}

} // namespace

/* A registered notifier hears its task leave the CPU (and for whom) and come back. */
KTEST(sched_core, preempt_notifiers_see_switch_out_and_in)
{
	struct notified w = {};
	init_completion(&w.resume);
	preempt_notifier_inc();
	struct task_struct *p = ktask_create(sleep_notified, &w, "ktest-notify", 0);
	ASSERT_TRUE(p != nullptr);
	ktask_start(p);
	ASSERT_TRUE(ktask_wait_asleep(p, 2000));
	// A kernel thread woken meanwhile may have taken the CPU from it
	// first; every switch out but the sleep is matched by a switch in.
	int outs = w.outs;
	EXPECT_GE(outs, 1);
	EXPECT_EQ(w.ins, outs - 1);
	EXPECT_TRUE(w.next_seen != nullptr && w.next_seen != p);
	complete(&w.resume);
	ASSERT_TRUE(ktask_wait_dead(p, 2000));
	// It came back at least once, and was unregistered before it ended.
	EXPECT_GE(w.ins, outs);
	EXPECT_EQ(w.outs, w.ins);
	preempt_notifier_dec();
	ktask_free(p);
}

namespace {

struct blocked {
	struct completion go;
	int woke;
};

noinline void block_here(void *arg)
{
	auto *b = static_cast<struct blocked *>(arg);
	wait_for_completion(&b->go);
	WRITE_ONCE(b->woke, 1);  // no tail call: this frame stays on the stack
}

} // namespace

/* A sleeping task is reported with its state letter and waits in its own code, not the scheduler's. */
KTEST(sched_core, sleeping_task_shows_state_and_wait_channel)
{
	struct blocked b = {};
	init_completion(&b.go);
	struct task_struct *p = ktask_create(block_here, &b, "ktest-show", 0);
	ASSERT_TRUE(p != nullptr);
	ktask_start(p);
	ASSERT_TRUE(ktask_wait_asleep(p, 2000));

	unsigned long wchan = get_wchan(p);
	unsigned long fn = reinterpret_cast<unsigned long>(block_here);
	if (!EXPECT_TRUE(wchan > fn && wchan < fn + 256))
		pr_info("wchan %lx fn %lx\n", wchan, fn);
	EXPECT_EQ(get_wchan(current), 0UL);

	ktest_capture_start();
	sched_show_task(p);
	const char *log = ktest_capture_stop();
	EXPECT_TRUE(strstr(log, "task:ktest-show      state:D stack:0     pid:") != nullptr);
	EXPECT_TRUE(strstr(log, "running task") == nullptr);

	complete(&b.go);
	ASSERT_TRUE(ktask_wait_dead(p, 2000));
	ktask_free(p);
}

/* The idle task cannot sleep: a request to take it off its runqueue is reported and ignored. */
KTEST(sched_core, idle_task_sleeping_is_reported)
{
	struct rq *rq = this_rq();
	ktest_capture_start();
	raw_spin_lock_irq(&rq->lock);
	idle_sched_class.dequeue_task(rq, rq->idle, DEQ_SLEEP);
	raw_spin_unlock_irq(&rq->lock);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("bad: scheduling from the idle thread!"), 1);
	EXPECT_TRUE(rq->idle == idle_task(smp_processor_id()));
}

/* A local request sets the flag and the folded word; a remote one only the flag, which the IPI folds. */
KTEST(sched_core, reschedule_requests_local_and_remote)
{
	struct thread_info *ti = current_thread_info();

	auto *rq = static_cast<struct rq *>(kzalloc(sizeof(struct rq), GFP_KERNEL));
	auto *other = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	ASSERT_TRUE(rq && other);
	// Another CPU's runqueue. The IPI it sends may find no CPU there to
	// take it; with interrupts masked until the flags are cleared, a stray one
	// cannot disturb what this test checks. A wake-up may have asked this
	// CPU to switch before the mask went on: switch first, then start clean.
	unsigned long flags;
	for (;;) {
		local_irq_save(flags);
		if (!need_resched())
			break;
		local_irq_restore(flags);
		schedule();
	}
	rq->cpu = smp_processor_id() == 0 ? 1 : 0;
	rq->curr = other;
	resched_curr(rq);
	EXPECT_TRUE(test_tsk_need_resched(other));
	EXPECT_EQ(ti->preempt.need_resched, 1u);  // this CPU's word is not touched

	/* What the IPI handler does on the CPU whose task was flagged. */
	set_thread_flag(TF_NEED_RESCHED);
	scheduler_ipi();
	EXPECT_EQ(ti->preempt.need_resched, 0u);
	EXPECT_EQ(ti->preempt_count, 0ULL);  // outside interrupts with a switch due: _cond_resched's test

	/* The local form: nothing is queued, so the switch that follows keeps the runner. */
	clear_thread_flag(TF_NEED_RESCHED);
	ti->preempt.need_resched = 1;
	local_irq_restore(flags);
	resched_curr(this_rq());
	EXPECT_TRUE(need_resched());
	EXPECT_EQ(ti->preempt.need_resched, 0u);
	EXPECT_EQ(_cond_resched(), 1);
	EXPECT_FALSE(need_resched());
	EXPECT_EQ(ti->preempt.need_resched, 1u);
	kfree(other);
	kfree(rq);
}
