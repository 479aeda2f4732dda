/*
 * Secondary CPUs: finding them in the device tree, starting each through
 * its CPU operations, its first steps until it is online, and taking it
 * down again.
 */
#include <tovek/bug.h>
#include <tovek/compiler.h>
#include <tovek/completion.h>
#include <tovek/cpuhotplug.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/irq.h>
#include <tovek/jiffies.h>
#include <tovek/kernel.h>
#include <tovek/mm_types.h>
#include <tovek/of.h>
#include <tovek/percpu.h>
#include <tovek/printk.h>
#include <tovek/rcutree.h>
#include <tovek/sched.h>
#include <tovek/sched/mm.h>
#include <tovek/smpboot.h>
#include <asm/alternative.h>
#include <asm/arch_gicv3.h>
#include <asm/boot.h>
#include <asm/cacheflush.h>
#include <asm/cpu.h>
#include <asm/cpu_ops.h>
#include <asm/cpufeature.h>
#include <asm/irqflags.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/smp.h>
#include <asm/sysreg.h>

extern "C" {

struct secondary_data secondary_data;

}

namespace {

DECLARE_COMPLETION(cpu_running);

/* CPUs that failed while still running kernel code: they block kexec and hibernation. */
int cpus_stuck_in_kernel;

/* Enumeration state: how many CPU entries were seen, and whether the boot CPU's was. */
unsigned int cpu_count = 1;
bool bootcpu_valid;

/* A hardware id has no bits outside the four affinity fields. */
constexpr u64 MPIDR_INVALID_BITS = ~static_cast<u64>(MPIDR_HWID_BITMASK);

bool is_mpidr_duplicate(unsigned int cpu, u64 hwid)
{
	for (unsigned int i = 1; i < cpu && i < NR_CPUS; i++)
		if (cpu_logical_map(i) == hwid)
			return true;
	return false;
}

u64 of_get_cpu_mpidr(struct device_node *dn)
{
	int len;
	const __be32 *cell = static_cast<const __be32 *>(of_get_property(dn, "reg", &len));
	if (!cell) {
		pr_err("%pOF: missing reg property\n", dn);
		return INVALID_HWID;
	}
	int cells = of_n_addr_cells(dn);
	if (cells < 1 || cells > 2 || len < cells * 4) {
		pr_err("%pOF: invalid reg property\n", dn);
		return INVALID_HWID;
	}
	u64 hwid = __builtin_bswap32(cell[0]);
	if (cells == 2)
		hwid = (hwid << 32) | __builtin_bswap32(cell[1]);
	if (hwid & MPIDR_INVALID_BITS) {
		pr_err("%pOF: invalid reg property\n", dn);
		return INVALID_HWID;
	}
	return hwid;
}

/* The CPU nodes of the tree, in tree order; skipped nodes still take a number. */
void __init of_parse_and_init_cpus(void)
{
	struct device_node *dn;

	for_each_node_by_type(dn, "cpu") {
		u64 hwid = of_get_cpu_mpidr(dn);
		if (hwid == INVALID_HWID)
			goto next;
		if (is_mpidr_duplicate(cpu_count, hwid)) {
			pr_err("%pOF: duplicate cpu reg properties in the DT\n", dn);
			goto next;
		}
		if (hwid == cpu_logical_map(0)) {
			if (bootcpu_valid) {
				pr_err("%pOF: duplicate boot cpu reg property in DT\n", dn);
				goto next;
			}
			bootcpu_valid = true;
			// PENDING(numa): early_map_cpu_to_node (NUMA).
			continue;
		}
		if (cpu_count >= NR_CPUS)
			goto next;
		pr_debug("cpu logical map 0x%llx\n", static_cast<unsigned long long>(hwid));
		__cpu_logical_map[cpu_count] = hwid;
		// PENDING(numa): early_map_cpu_to_node (NUMA).
next:
		cpu_count++;
	}
}

const struct cpu_operations *this_cpu_ops(void)
{
	return get_cpu_ops(static_cast<int>(smp_processor_id()));
}

int op_cpu_kill(unsigned int cpu)
{
	const struct cpu_operations *ops = get_cpu_ops(static_cast<int>(cpu));
	// Without a kill method the CPU is taken as dead.
	if (!ops || !ops->cpu_kill)
		return 0;
	return ops->cpu_kill(cpu);
}

/*
 * A CPU about to mask interrupts by priority: its GIC system registers
 * must be on, and PSTATE.I and F still mask, which PMR 0xf0 records.
 */
void init_gic_priority_masking(void)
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

void hyp_mode_check(void)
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

} // namespace

/* Masks D, A, I and F, with priority masking the priority mask too. */
void local_mask_all(void)
{
	local_daif_mask();
	if (irqs_masked_by_priority())
		gic_write_pmr(GIC_PRIO_IRQON | GIC_PRIO_PSR_I_SET);
}

__noreturn void cpu_park_loop(void)
{
	for (;;) {
		wfe();
		wfi();
	}
}

extern "C" {

void __init smp_init_cpus(void)
{
	// PENDING(acpi): ACPI enumeration from the MADT's GIC CPU interface
	// entries, each CPU's entry copied to cpu_madt_gicc.
	of_parse_and_init_cpus();

	if (cpu_count > nr_cpu_ids)
		pr_warn("Number of cores (%d) exceeds configured maximum of %u - clipping\n",
			static_cast<int>(cpu_count), nr_cpu_ids);
	if (!bootcpu_valid) {
		pr_err("missing boot CPU MPIDR, not enabling secondaries\n");
		return;
	}
	for (unsigned int cpu = 1; cpu < nr_cpu_ids; cpu++) {
		if (cpu_logical_map(cpu) == INVALID_HWID)
			continue;
		int err = init_cpu_ops(static_cast<int>(cpu));
		const struct cpu_operations *ops = get_cpu_ops(static_cast<int>(cpu));
		if (!err && ops->cpu_init)
			err = ops->cpu_init(cpu);
		if (err) {
			__cpu_logical_map[cpu] = INVALID_HWID;
			continue;
		}
		set_cpu_possible(cpu, true);
	}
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

void __init smp_prepare_cpus(unsigned int max_cpus)
{
	// PENDING(driver-core): init_cpu_topology and store_cpu_topology (CPU topology).
	// PENDING(numa): the boot CPU's NUMA node.
	if (!max_cpus)
		return;
	unsigned int cpu;
	unsigned int this_cpu = smp_processor_id();
	for_each_possible_cpu(cpu) {
		if (cpu == this_cpu)
			continue;
		const struct cpu_operations *ops = get_cpu_ops(static_cast<int>(cpu));
		if (!ops)
			continue;
		if (ops->cpu_prepare && ops->cpu_prepare(cpu))
			continue;
		set_cpu_present(cpu, true);
	}
}

int __cpu_up(unsigned int cpu, struct task_struct *idle)
{
	const struct cpu_operations *ops = get_cpu_ops(static_cast<int>(cpu));

	// The new CPU reads the record with its MMU and caches off.
	secondary_data.stack = reinterpret_cast<void *>(task_stack_page(idle) + THREAD_SIZE);
	secondary_data.status = -1;
	dsb(ishst);
	secondary_data.task = idle;
	__flush_dcache_area(&secondary_data, sizeof(secondary_data));

	if (!ops || !ops->cpu_boot)
		return -EOPNOTSUPP;
	int ret = ops->cpu_boot(cpu);
	if (ret) {
		pr_err("CPU%u: failed to boot: %d\n", cpu, ret);
		return ret;
	}

	wait_for_completion_timeout(&cpu_running, msecs_to_jiffies(5000));
	if (cpu_online(cpu))
		return 0;

	pr_crit("CPU%u: failed to come online\n", cpu);
	secondary_data.task = nullptr;
	secondary_data.stack = nullptr;
	__flush_dcache_area(&secondary_data, sizeof(secondary_data));
	long status = READ_ONCE(secondary_data.status);
	if (status == -1)
		status = static_cast<long>(READ_ONCE(__early_cpu_boot_status));

	switch (status & 0xff) {
	case CPU_KILL_ME:
		if (!op_cpu_kill(cpu)) {
			pr_crit("CPU%u: died during early boot\n", cpu);
			break;
		}
		pr_crit("CPU%u: may not have shut down cleanly\n", cpu);
		[[fallthrough]];
	case CPU_STUCK_IN_KERNEL:
		pr_crit("CPU%u: is stuck in kernel\n", cpu);
		if (status & CPU_STUCK_REASON_52_BIT_VA)
			pr_crit("CPU%u: does not support 52-bit VAs\n", cpu);
		if (status & CPU_STUCK_REASON_NO_GRAN)
			pr_crit("CPU%u: does not support %luK granule\n", cpu, PAGE_SIZE / 1024);
		cpus_stuck_in_kernel++;
		break;
	case CPU_PANIC_KERNEL:
		panic("CPU%u detected unsupported configuration\n", cpu);
	default:
		pr_err("CPU%u: failed in unknown state : 0x%lx\n", cpu, status);
		cpus_stuck_in_kernel++;
		break;
	}
	return -EIO;
}

/* The first C code of a secondary CPU, on its idle task's stack, interrupts masked. */
__noreturn void secondary_start_kernel(void)
{
	struct task_struct *idle = current;
	unsigned int cpu = static_cast<unsigned int>(idle->thread_info.cpu);
	u64 mpidr = read_sysreg(mpidr_el1) & MPIDR_HWID_BITMASK;

	write_sysreg(per_cpu_offset(cpu), tpidr_el1);
	// The idle task runs on the kernel's own address space, and holds a
	// record reference on it like any borrower.
	mmgrab(&init_mm);
	idle->active_mm = &init_mm;
	__set_bit(cpu, mm_cpumask_bits(&init_mm));
	cpu_uninstall_idmap();

	if (irqs_masked_by_priority())
		init_gic_priority_masking();
	// A CPU that lacks what the system already relies on stops here.
	check_local_cpu_capabilities();

	const struct cpu_operations *ops = get_cpu_ops(static_cast<int>(cpu));
	if (ops && ops->cpu_postboot)
		ops->cpu_postboot();
	cpuinfo_store_cpu();

	notify_cpu_starting(cpu);
	ipi_setup();
	// PENDING(driver-core): store_cpu_topology (CPU topology).
	// PENDING(numa): numa_add_cpu.

	pr_info("CPU%u: Booted secondary processor 0x%010lx [0x%08x]\n", cpu,
		static_cast<unsigned long>(mpidr), static_cast<u32>(read_sysreg(midr_el1)));

	secondary_data.status = 0;
	dsb(ishst);
	set_cpu_online(cpu, true);
	complete(&cpu_running);

	local_daif_restore(DAIF_PROCCTX);
	cpu_startup_entry(CPUHP_AP_ONLINE_IDLE);
}

int __cpu_disable(void)
{
	unsigned int cpu = smp_processor_id();
	const struct cpu_operations *ops = get_cpu_ops(static_cast<int>(cpu));

	// Decided before anything changes: a CPU that cannot die stays.
	if (!ops || !ops->cpu_die)
		return -EOPNOTSUPP;
	if (ops->cpu_disable) {
		int ret = ops->cpu_disable(cpu);
		if (ret)
			return ret;
	}
	// PENDING(driver-core): remove_cpu_topology (CPU topology).
	// PENDING(numa): numa_remove_cpu.
	set_cpu_online(cpu, false);
	ipi_teardown();
	// Device interrupts aimed here go to the CPUs that stay.
	irq_migrate_all_off_this_cpu();
	return 0;
}

void __cpu_die(unsigned int cpu)
{
	if (!cpu_wait_death(cpu, 5)) {
		pr_crit("CPU%u: cpu didn't die\n", cpu);
		return;
	}
	pr_notice("CPU%u: shutdown\n", cpu);
	int err = op_cpu_kill(cpu);
	if (err)
		pr_warn("CPU%d may not have shut down cleanly: %d\n", cpu, err);
}

__noreturn void cpu_die(void)
{
	unsigned int cpu = smp_processor_id();
	const struct cpu_operations *ops = get_cpu_ops(static_cast<int>(cpu));

	// The idle task holds no address space of its own to release.
	local_mask_all();
	// From here the CPU touches nothing shared: the survivor may reuse it all.
	(void)cpu_report_death();
	ops->cpu_die(cpu);
	panic("CPU%u: cpu_die returned\n", cpu);
}

__noreturn void arch_cpu_idle_dead(void)
{
	cpu_die();
}

__noreturn void cpu_die_early(void)
{
	unsigned int cpu = smp_processor_id();
	const struct cpu_operations *ops = get_cpu_ops(static_cast<int>(cpu));

	pr_crit("CPU%d: will not boot\n", cpu);
	set_cpu_present(cpu, false);
	rcu_report_dead(cpu);

	secondary_data.status = CPU_KILL_ME;
	dsb(ishst);
	if (ops && ops->cpu_die)
		ops->cpu_die(cpu);
	secondary_data.status = CPU_STUCK_IN_KERNEL;
	dsb(ishst);
	cpu_park_loop();
}

bool cpus_are_stuck_in_kernel(void)
{
	const struct cpu_operations *ops = this_cpu_ops();
	bool smp_spin_tables = num_possible_cpus() > 1 && (!ops || !ops->cpu_die);
	return cpus_stuck_in_kernel || smp_spin_tables;
}

void __init smp_cpus_done(unsigned int max_cpus)
{
	pr_info("SMP: Total of %d processors activated.\n", static_cast<int>(num_online_cpus()));
	setup_cpu_features();
	hyp_mode_check();
	// PENDING(kvm): kvm_compute_layout (hypervisor, before the alternatives)
	apply_alternatives_all();
	// From here on kernel text is written only through the text-poke
	// slot (static keys, late CPUs' checks), never through the linear
	// map: its alias of text and read-only data can lose write access.
	mark_linear_text_alias_ro();
}

/* The architected timer's rate is fixed: there is no profiling multiplier to set. */
int setup_profiling_timer(unsigned int multiplier)
{
	return -EINVAL;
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
