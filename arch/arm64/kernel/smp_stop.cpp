/*
 * Stopping CPUs for good: the others on halt, power-off, restart and
 * panic, or before a crash dump, and this one when it lost the race to
 * handle a panic. A stopped CPU runs nothing again until the machine
 * restarts.
 */
#include <tovek/atomic.h>
#include <tovek/cpumask.h>
#include <tovek/delay.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/panic.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/smp.h>
#include <asm/cpu_ops.h>
#include <asm/smp.h>

/* About one second, in steps of one microsecond. */
#define STOP_WAIT_US 1000000

namespace {

/* CPUs asked to stop for a crash dump that have not answered yet. */
atomic_t waiting_for_crash_ipi = ATOMIC_INIT(0);
/* The crash stop is done once: later callers find the others stopped. */
int cpus_stopped;

/* The calling CPU may itself be offline already; then every online CPU is another. */
unsigned int num_other_online_cpus(void)
{
	unsigned int others = num_online_cpus();

	if (cpu_online(smp_processor_id()))
		others--;
	return others;
}

/* A CPU whose firmware can take it out of the kernel leaves it. */
void cpu_try_die(unsigned int cpu)
{
	const struct cpu_operations *ops = get_cpu_ops(static_cast<int>(cpu));

	if (ops && ops->cpu_die)
		ops->cpu_die(cpu);
}

} // namespace

extern "C" {

__noreturn void local_cpu_stop(void)
{
	set_cpu_online(smp_processor_id(), false);
	local_mask_all();
	// PENDING(sdei): sdei_mask_local_cpu (SDEI events).
	cpu_park_loop();
}

/* A CPU that finds another handling a panic parks like a stopped one. */
__noreturn void panic_smp_self_stop(void)
{
	local_cpu_stop();
}

__noreturn void ipi_cpu_crash_stop(unsigned int cpu, struct pt_regs *regs)
{
	// PENDING(kexec): crash_save_cpu (crash dumps): no crash notes to save regs into.
	(void)regs;
	atomic_dec(&waiting_for_crash_ipi);
	local_mask_all();
	// PENDING(sdei): sdei_mask_local_cpu (SDEI events).
	// A crash kernel can restart a CPU the firmware holds, not one parked here.
	cpu_try_die(cpu);
	cpu_park_loop();
}

void smp_send_stop(void)
{
	if (num_other_online_cpus()) {
		struct cpumask mask;

		cpumask_copy(&mask, cpu_online_mask);
		cpumask_clear_cpu(smp_processor_id(), &mask);
		if (system_state <= SYSTEM_RUNNING)
			pr_crit("SMP: stopping secondary CPUs\n");
		smp_cross_call(&mask, IPI_CPU_STOP);
	}

	for (long us = STOP_WAIT_US; num_other_online_cpus() && us > 0; us--)
		udelay(1);
	if (num_other_online_cpus())
		pr_warn("SMP: failed to stop secondary CPUs %*pbl\n", static_cast<int>(nr_cpu_ids), cpumask_bits(cpu_online_mask));
	// PENDING(sdei): sdei_mask_local_cpu (SDEI events).
}

void crash_smp_send_stop(void)
{
	if (cpus_stopped)
		return;
	cpus_stopped = 1;

	// PENDING(sdei): sdei_mask_local_cpu (SDEI events), on both ways out.
	unsigned int others = num_other_online_cpus();
	if (!others)
		return;

	struct cpumask mask;
	cpumask_copy(&mask, cpu_online_mask);
	cpumask_clear_cpu(smp_processor_id(), &mask);
	atomic_set(&waiting_for_crash_ipi, static_cast<int>(others));
	pr_crit("SMP: stopping secondary CPUs\n");
	smp_cross_call(&mask, IPI_CPU_CRASH_STOP);

	for (long us = STOP_WAIT_US; atomic_read(&waiting_for_crash_ipi) > 0 && us > 0; us--)
		udelay(1);
	if (atomic_read(&waiting_for_crash_ipi) > 0)
		pr_warn("SMP: failed to stop secondary CPUs %*pbl\n", static_cast<int>(nr_cpu_ids), cpumask_bits(&mask));
}

bool smp_crash_stop_failed(void)
{
	return atomic_read(&waiting_for_crash_ipi) > 0;
}

}
