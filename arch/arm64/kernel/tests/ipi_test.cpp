/*
 * Inter-processor interrupts sent to this CPU: each type is taken through
 * the controller and counted, and a number outside the table is reported
 * and ignored.
 */
#include <asm/irqflags.h>
#include <asm/smp.h>
#include <tovek/cpumask.h>
#include <tovek/delay.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/sched.h>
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
