/*
 * Housekeeping CPU sets: "nohz_full=" withdraws CPUs from the tick and
 * the other housekeeping kinds; the rest keep doing that work.
 * PENDING: "isolcpus=", housekeeping_init (the overridden switch and the
 * remote tick offload) and the users of the sets, with CPU isolation.
 */
#include <tovek/cpumask.h>
#include <tovek/init.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/sched/isolation.h>
#include <tovek/tick.h>

/* PENDING: boot-memory cpumask variables; the sets live here. */
static struct cpumask housekeeping_mask;
static unsigned int housekeeping_flags;

extern "C" const struct cpumask *housekeeping_cpumask(unsigned int flags)
{
	if (housekeeping_flags & flags)
		return &housekeeping_mask;
	return cpu_possible_mask;
}

/* Whether some present CPU lies outside isolated. */
static bool present_cpu_outside(const struct cpumask *isolated)
{
	struct cpumask left;
	return cpumask_andnot(&left, cpu_present_mask, isolated);
}

/* 1 when the CPU list is accepted, 0 when it is rejected. */
static int __init housekeeping_setup(const char *str, unsigned int flags)
{
	static struct cpumask isolated __initdata;
	if (cpulist_parse(str, &isolated) < 0) {
		pr_warn("Housekeeping: nohz_full= or isolcpus= incorrect CPU range\n");
		return 0;
	}
	unsigned int cpu = smp_processor_id();
	if (!housekeeping_flags) {
		cpumask_andnot(&housekeeping_mask, cpu_possible_mask, &isolated);
		if (!present_cpu_outside(&isolated)) {
			pr_warn("Housekeeping: must include one present CPU, using boot CPU:%d\n", cpu);
			cpumask_set_cpu(cpu, &housekeeping_mask);
			cpumask_clear_cpu(cpu, &isolated);
		}
	} else {
		static struct cpumask tmp __initdata;
		if (!present_cpu_outside(&isolated))
			cpumask_clear_cpu(cpu, &isolated);
		cpumask_andnot(&tmp, cpu_possible_mask, &isolated);
		if (!cpumask_equal(&tmp, &housekeeping_mask)) {
			pr_warn("Housekeeping: nohz_full= must match isolcpus=\n");
			return 0;
		}
	}
	if ((flags & HK_FLAG_TICK) && !(housekeeping_flags & HK_FLAG_TICK))
		tick_nohz_full_setup(&isolated);
	housekeeping_flags |= flags;
	return 1;
}

static int __init housekeeping_nohz_full_setup(char *str)
{
	return housekeeping_setup(str, HK_FLAG_TICK | HK_FLAG_WQ | HK_FLAG_TIMER | HK_FLAG_RCU | HK_FLAG_MISC |
					       HK_FLAG_KTHREAD);
}
__setup("nohz_full=", housekeeping_nohz_full_setup);
