/*
 * Secondary CPUs.
 * PENDING: SMP bring-up. No CPU is asked to start yet, so one that arrives
 * here parks without touching shared state.
 */
#include <tovek/bug.h>
#include <tovek/compiler.h>
#include <tovek/cpumask.h>
#include <tovek/init.h>
#include <tovek/irq.h>
#include <tovek/kernel.h>
#include <tovek/of.h>
#include <tovek/percpu.h>
#include <tovek/printk.h>
#include <asm/alternative.h>
#include <asm/arch_gicv3.h>
#include <asm/boot.h>
#include <asm/cpu.h>
#include <asm/cpufeature.h>
#include <asm/irqflags.h>
#include <asm/setup.h>
#include <asm/smp.h>
#include <asm/sysreg.h>

extern "C" {

struct secondary_data secondary_data;

void secondary_start_kernel(void)
{
	for (;;)
		wfi();
}

/*
 * A CPU about to mask interrupts by priority: its GIC system registers
 * must be on, and PSTATE.I and F still mask, which PMR 0xf0 records.
 * PENDING: each secondary runs this too, once secondaries are brought up.
 */
static void init_gic_priority_masking(void)
{
	u32 sre = gic_read_sre();

	if (!(sre & ICC_SRE_EL1_SRE)) {
		gic_write_sre(sre | ICC_SRE_EL1_SRE);
		if (WARN_ON(!(gic_read_sre() & ICC_SRE_EL1_SRE)))
			return;
	}
	unsigned long daif = read_sysreg(daif);
	WARN_ON(!(daif & PSR_I_BIT));
	WARN_ON(!(daif & PSR_F_BIT));
	gic_write_pmr(GIC_PRIO_IRQON | GIC_PRIO_PSR_I_SET);
}

void __init smp_prepare_boot_cpu(void)
{
	write_sysreg(per_cpu_offset(0), tpidr_el1);
	cpuinfo_store_boot_cpu();
	// From here on, with the capability, the interrupt masks work
	// through the priority mask.
	apply_boot_alternatives();
	if (irqs_masked_by_priority())
		init_gic_priority_masking();
}

static void __init hyp_mode_check(void)
{
	if (is_hyp_mode_available()) {
		pr_info("CPU: All CPU(s) started at EL2\n");
	} else if (is_hyp_mode_mismatched()) {
		pr_warn("CPU: CPUs started in inconsistent modes\n");
		add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK);
	} else {
		pr_info("CPU: All CPU(s) started at EL1\n");
	}
}

void __init smp_cpus_done(unsigned int max_cpus)
{
	pr_info("SMP: Total of %d processors activated.\n",
		static_cast<int>(cpumask_weight(cpu_online_mask)));
	setup_cpu_features();
	hyp_mode_check();
	apply_alternatives_all();
	// PENDING: kvm_compute_layout (hypervisor, before the alternatives)
	// and mark_linear_text_alias_ro (the alternatives write kernel text
	// through the text-poke slot, never through the linear alias).
}

/* A device-tree CPU id names a logical CPU when it is that CPU's MPIDR. */
bool arch_match_cpu_phys_id(int cpu, u64 phys_id)
{
	if (cpu < 0 || cpu >= NR_CPUS)
		return false;
	return phys_id == cpu_logical_map(cpu);
}

}

// __secondary_switched reads these two members by offset.
static_assert(__builtin_offsetof(struct secondary_data, stack) == 0);
static_assert(__builtin_offsetof(struct secondary_data, task) == 8);
