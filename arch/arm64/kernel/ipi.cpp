/*
 * Inter-processor interrupts: the interrupt controller hands over one
 * per-CPU interrupt per message type, and every CPU that takes one runs
 * the message's action here.
 */
#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/hardirq.h>
#include <tovek/init.h>
#include <tovek/interrupt.h>
#include <tovek/irq.h>
#include <tovek/irq_regs.h>
#include <tovek/irq_work.h>
#include <tovek/irqdesc.h>
#include <tovek/kernel.h>
#include <tovek/percpu.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/smp.h>
#include <asm/smp.h>
#include <asm/sysreg.h>

/* How often each message type reached a CPU. */
struct ipi_counts {
	unsigned int count[NR_IPI];
};

DEFINE_PER_CPU(struct ipi_counts, ipi_stat)
/* The per-CPU cookie an IPI line is requested with; its value is unused. */
DEFINE_PER_CPU(int, ipi_cookie)

static int ipi_irq_base;
static int nr_ipi;
static struct irq_desc *ipi_desc[NR_IPI];

extern "C" {

void (*__smp_cross_call)(const struct cpumask *target, unsigned int ipinr);

void smp_cross_call(const struct cpumask *target, unsigned int ipinr)
{
	// No controller handed over a range: there is no way to send one.
	if (!__smp_cross_call)
		return;
	__smp_cross_call(target, ipinr);
}

void do_handle_IPI(int ipinr)
{
	unsigned int cpu = smp_processor_id();

	if (ipinr < 0 || ipinr >= static_cast<int>(NR_IPI)) {
		pr_crit("CPU%u: Unknown IPI message 0x%x\n", cpu, ipinr);
		return;
	}
	this_cpu_ptr(&ipi_stat)->count[ipinr]++;
	// PENDING(trace): the ipi_entry and ipi_exit trace events (tracing).

	switch (ipinr) {
	case IPI_RESCHEDULE:
		scheduler_ipi();
		break;
	case IPI_CALL_FUNC:
		generic_smp_call_function_single_interrupt();
		break;
	case IPI_CPU_STOP:
		local_cpu_stop();
	case IPI_CPU_CRASH_STOP:
		ipi_cpu_crash_stop(cpu, get_irq_regs());
	case IPI_TIMER:
		// PENDING(tick-broadcast): tick_receive_broadcast (tick broadcast).
		break;
	case IPI_IRQ_WORK:
		irq_work_run();
		break;
	case IPI_WAKEUP:
		// Only the ACPI parking protocol wakes CPUs by IPI, and there is no ACPI.
		WARN_ONCE(1, "CPU%u: Wake-up IPI outside the ACPI parking protocol\n", cpu);
		break;
	}
}

void set_smp_cross_call(void (*fn)(const struct cpumask *target, unsigned int ipinr))
{
	__smp_cross_call = fn;
}

void handle_IPI(int ipinr, struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);

	irq_enter();
	do_handle_IPI(ipinr);
	irq_exit();
	set_irq_regs(old_regs);
}

static irqreturn_t ipi_handler(int irq, void *data)
{
	do_handle_IPI(irq - ipi_irq_base);
	return IRQ_HANDLED;
}

/* Delivers message ipinr to every CPU of the mask through its line's chip. */
static void ipi_send(const struct cpumask *target, unsigned int ipinr)
{
	struct irq_data *d = irq_desc_get_irq_data(ipi_desc[ipinr]);

	d->chip->ipi_send_mask(d, target);
}

void ipi_setup(void)
{
	if (!ipi_irq_base)
		return;
	for (int i = 0; i < nr_ipi; i++)
		enable_percpu_irq(static_cast<unsigned int>(ipi_irq_base + i), 0);
}

void ipi_teardown(void)
{
	if (!ipi_irq_base)
		return;
	for (int i = 0; i < nr_ipi; i++)
		disable_percpu_irq(static_cast<unsigned int>(ipi_irq_base + i));
}

void __init set_smp_ipi_range(int ipi_base, int n)
{
	WARN_ON(n < NR_IPI);
	nr_ipi = n < NR_IPI ? n : static_cast<int>(NR_IPI);

	for (int i = 0; i < nr_ipi; i++) {
		unsigned int irq = static_cast<unsigned int>(ipi_base + i);
		int err = request_percpu_irq(irq, ipi_handler, "IPI", &ipi_cookie);

		WARN_ON(err);
		ipi_desc[i] = irq_to_desc(irq);
		irq_set_status_flags(irq, IRQ_HIDDEN);
	}

	ipi_irq_base = ipi_base;
	__smp_cross_call = ipi_send;
	// Each secondary enables its own as it comes online.
	ipi_setup();
}

void arch_send_call_function_single_ipi(int cpu)
{
	smp_cross_call(cpumask_of(static_cast<unsigned int>(cpu)), IPI_CALL_FUNC);
}

void arch_send_call_function_ipi_mask(const struct cpumask *mask)
{
	// Some controllers cannot address an empty target list: send nothing.
	if (!cpumask_empty(mask))
		smp_cross_call(mask, IPI_CALL_FUNC);
}

void arch_smp_send_reschedule(int cpu)
{
	smp_cross_call(cpumask_of(cpu), IPI_RESCHEDULE);
}

unsigned int ipi_count_cpu(unsigned int cpu, unsigned int ipinr)
{
	return ipinr < NR_IPI ? per_cpu(ipi_stat, cpu).count[ipinr] : 0;
}

u64 smp_irq_stat_cpu(unsigned int cpu)
{
	u64 sum = 0;

	for (unsigned int i = 0; i < NR_IPI; i++)
		sum += per_cpu(ipi_stat, cpu).count[i];
	return sum;
}

}
