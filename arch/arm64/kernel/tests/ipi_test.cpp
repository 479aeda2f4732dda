/*
 * Inter-processor interrupts sent to this CPU: each type is taken through
 * the controller and counted, and a number outside the table is reported
 * and ignored.
 */
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/smp.h>
#include <tovek/cpumask.h>
#include <tovek/delay.h>
#include <tovek/errno.h>
#include <tovek/hardirq.h>
#include <tovek/irq_regs.h>
#include <tovek/irq_work.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/sched.h>
#include <tovek/smp.h>
#include <tovek/sprintf.h>

namespace {

/* Sends one message to this CPU and lets interrupts in long enough to take it. */
void send_to_self(unsigned int ipinr)
{
	unsigned long flags;

	local_irq_save(flags);
	smp_cross_call(cpumask_of(smp_processor_id()), ipinr);
	local_irq_enable();
	udelay(100);
	local_irq_restore(flags);
}

const struct {
	const char *name;
	unsigned int ipinr;
} harmless_types[] = {
	{ "reschedule", IPI_RESCHEDULE },
	{ "function call", IPI_CALL_FUNC },
	{ "timer broadcast", IPI_TIMER },
	{ "irq_work", IPI_IRQ_WORK },
};

} // namespace

KTEST_TABLE(ipi, each_type_taken_from_self_is_counted, harmless_types, c)
{
	if (!__smp_cross_call) {
		ktest_skip(t, "no interrupt controller handed over IPIs");
		return;
	}
	unsigned int cpu = smp_processor_id();
	unsigned int before = ipi_count_cpu(cpu, c.ipinr);
	u64 all = smp_irq_stat_cpu(cpu);

	send_to_self(c.ipinr);
	EXPECT_EQ(ipi_count_cpu(cpu, c.ipinr) - before, 1u);
	EXPECT_EQ(smp_irq_stat_cpu(cpu) - all, 1u);
}

KTEST(ipi, unknown_message_is_reported_and_ignored)
{
	unsigned int cpu = smp_processor_id();
	u64 all = smp_irq_stat_cpu(cpu);
	char line[48];

	ktest_capture_start();
	do_handle_IPI(NR_IPI);
	ktest_capture_stop();
	snprintf(line, sizeof(line), "CPU%u: Unknown IPI message 0x%x", cpu, static_cast<unsigned int>(NR_IPI));
	EXPECT_EQ(ktest_capture_count(line), 1);
	EXPECT_EQ(smp_irq_stat_cpu(cpu), all);
}

/* ------------------------------------------------------- between CPUs */

namespace {

struct cross_send {
	unsigned int dst;
	unsigned int ipinr;
};

void send_from_here(void *arg)
{
	auto *s = static_cast<struct cross_send *>(arg);
	smp_cross_call(cpumask_of(s->dst), s->ipinr);
}

/* Waits up to 100 ms for the CPU's count of the type to pass old. */
bool count_rises(unsigned int cpu, unsigned int ipinr, unsigned int old)
{
	for (int i = 0; i < 1000; i++) {
		if (ipi_count_cpu(cpu, ipinr) != old)
			return true;
		udelay(100);
	}
	return false;
}

} // namespace

/*
 * Every online CPU sends each type that leaves the CPU running to every
 * other; the receiver's count of that type rises. The two stop types end
 * the receiving CPU and are left to the stop paths.
 */
KTEST_TABLE(ipi, each_type_reaches_every_cpu_from_every_other, harmless_types, c)
{
	if (num_online_cpus() < 2)
		return ktest_skip(t, "needs a secondary CPU (--smp 2)");
	unsigned int src, dst;
	for_each_online_cpu(src) {
		for_each_online_cpu(dst) {
			if (src == dst)
				continue;
			unsigned int before = ipi_count_cpu(dst, c.ipinr);
			struct cross_send s = { dst, c.ipinr };
			EXPECT_EQ(smp_call_function_single(static_cast<int>(src), send_from_here, &s, 1), 0);
			ktest_check(t, __FILE__, __LINE__, count_rises(dst, c.ipinr, before),
				    "CPU%u took IPI %u from CPU%u", dst, c.ipinr, src);
		}
	}
}

namespace {

void (*saved_sender)(const struct cpumask *target, unsigned int ipinr);
unsigned int recorded_ipinr;
unsigned int recorded_calls;
bool recorded_self;

/* A controller's own sender: it records the message, then delivers it as before. */
void recording_sender(const struct cpumask *target, unsigned int ipinr)
{
	if (ipinr == IPI_TIMER) {
		recorded_ipinr = ipinr;
		recorded_self = cpumask_test_cpu(smp_processor_id(), target);
		recorded_calls++;
	}
	saved_sender(target, ipinr);
}

struct pt_regs *regs_seen;
bool hardirq_seen;

void note_ipi_context(struct irq_work *)
{
	regs_seen = get_irq_regs();
	hardirq_seen = in_hardirq();
}

} // namespace

KTEST(ipi, installed_sender_carries_every_message)
{
	if (!__smp_cross_call) {
		ktest_skip(t, "no interrupt controller handed over IPIs");
		return;
	}
	saved_sender = __smp_cross_call;
	recorded_calls = 0;
	set_smp_cross_call(recording_sender);
	send_to_self(IPI_TIMER);
	set_smp_cross_call(saved_sender);

	EXPECT_EQ(recorded_calls, 1u);
	EXPECT_EQ(recorded_ipinr, static_cast<unsigned int>(IPI_TIMER));
	EXPECT_TRUE(recorded_self);
}

/* A message delivered by such a controller runs as an interrupt with its frame, which is then put back. */
KTEST(ipi, handle_ipi_runs_the_message_inside_an_interrupt)
{
	static struct irq_work work = IRQ_WORK_INIT_HARD(note_ipi_context);
	struct pt_regs frame = {};
	unsigned int cpu = smp_processor_id();
	unsigned long flags;

	local_irq_save(flags);
	struct pt_regs *outer = get_irq_regs();
	unsigned int before = ipi_count_cpu(cpu, IPI_IRQ_WORK);
	regs_seen = nullptr;
	hardirq_seen = false;
	irq_work_queue(&work);
	handle_IPI(IPI_IRQ_WORK, &frame);
	EXPECT_TRUE(regs_seen == &frame);
	EXPECT_TRUE(hardirq_seen);
	EXPECT_TRUE(get_irq_regs() == outer);
	EXPECT_FALSE(in_hardirq());
	EXPECT_EQ(ipi_count_cpu(cpu, IPI_IRQ_WORK) - before, 1u);
	local_irq_restore(flags);
}

KTEST(ipi, profiling_timer_cannot_be_rescaled)
{
	EXPECT_EQ(setup_profiling_timer(1), -EINVAL);
	EXPECT_EQ(setup_profiling_timer(0), -EINVAL);
}
