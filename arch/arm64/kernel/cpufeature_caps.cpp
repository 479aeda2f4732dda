/*
 * Capability detection, enabling and the checks of CPUs that come up
 * late: the boot CPU detects its own capabilities, each secondary adds
 * the local ones it has, the system-wide ones are decided once every
 * boot-time CPU is up, and from then on a CPU is only accepted if it
 * agrees with what the system already relies on.
 */
#define pr_fmt(fmt) "CPU features: " fmt

#include <asm/smp.h>
#include <tovek/stop_machine.h>
#include "cpufeature_internal.h"

#include <asm/bitops.h>
#include <asm/boot.h>
#include <asm/cacheflush.h>
#include <asm/cpufeature.h>
#include <asm/fpsimd.h>
#include <asm/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/sysreg.h>
#include <tovek/bug.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/notifier.h>
#include <tovek/panic.h>
#include <tovek/printk.h>
#include <tovek/sched.h>

extern "C" {
DECLARE_BITMAP(cpu_hwcaps, ARM64_NCAPS);
DECLARE_BITMAP(boot_capabilities, ARM64_NCAPS);
const struct arm64_cpu_capabilities *cpu_hwcaps_ptrs[ARM64_NCAPS];
struct static_key_false cpu_hwcap_keys[ARM64_NCAPS];
DEFINE_STATIC_KEY_FALSE(arm64_const_caps_ready);
}

extern "C" void init_cpu_hwcaps_indirect_list_from_array(const struct arm64_cpu_capabilities *caps)
{
	for (; caps->matches; caps++) {
		unsigned int num = caps->capability;

		if (WARN(num >= ARM64_NCAPS, "Invalid capability %d\n", num))
			continue;
		// The first entry for a number wins.
		if (WARN(cpu_hwcaps_ptrs[num], "Duplicate entry for capability %d\n", num))
			continue;
		cpu_hwcaps_ptrs[num] = caps;
	}
}

extern "C" void update_cpu_capabilities(u16 scope_mask)
{
	scope_mask &= CAP_SCOPE_MASK;
	for (unsigned int i = 0; i < ARM64_NCAPS; i++) {
		const struct arm64_cpu_capabilities *caps = cpu_hwcaps_ptrs[i];

		if (!caps || !(caps->type & scope_mask) || cpus_have_cap(caps->capability) ||
		    !caps->matches(caps, cpucap_default_scope(caps)))
			continue;

		if (caps->desc)
			pr_info("detected: %s\n", caps->desc);
		// Once set, a capability stays: the kernel may already rely on it.
		set_bit(caps->capability, cpu_hwcaps);
		if ((scope_mask & CAP_SCOPE_BOOT) && (caps->type & CAP_SCOPE_BOOT))
			set_bit(caps->capability, boot_capabilities);
	}
}

/* Every CPU at once: the non-boot capabilities' enable steps. */
static int cpu_enable_non_boot_scope_capabilities(void *unused)
{
	for (unsigned int i = 0; i < ARM64_NCAPS; i++) {
		if (!cpus_have_cap(i))
			continue;
		const struct arm64_cpu_capabilities *cap = cpu_hwcaps_ptrs[i];
		if (WARN_ON(!cap))
			continue;
		if (!(cap->type & (CAP_SCOPE_LOCAL | CAP_SCOPE_SYSTEM)))
			continue;
		if (cap->cpu_enable)
			cap->cpu_enable(cap);
	}
	return 0;
}

extern "C" void enable_cpu_capabilities(u16 scope_mask)
{
	bool boot_scope;

	scope_mask &= CAP_SCOPE_MASK;
	boot_scope = scope_mask & CAP_SCOPE_BOOT;

	for (unsigned int i = 0; i < ARM64_NCAPS; i++) {
		const struct arm64_cpu_capabilities *caps = cpu_hwcaps_ptrs[i];

		if (!caps || !(caps->type & scope_mask) || !cpus_have_cap(i))
			continue;
		static_branch_enable(&cpu_hwcap_keys[i]);
		// Only the boot CPU runs: enable boot capabilities right here.
		if (boot_scope && caps->cpu_enable)
			caps->cpu_enable(caps);
	}

	if (!boot_scope) {
		// Every online CPU runs the enable steps at once, interrupts off.
		stop_machine(cpu_enable_non_boot_scope_capabilities, nullptr, cpu_online_mask);
	}
}

extern "C" bool this_cpu_has_cap(unsigned int n)
{
	if (n < ARM64_NCAPS) {
		const struct arm64_cpu_capabilities *cap = cpu_hwcaps_ptrs[n];

		if (cap)
			return cap->matches(cap, CAP_SCOPE_LOCAL);
	}
	return false;
}

extern "C" bool __system_matches_cap(unsigned int n)
{
	if (n < ARM64_NCAPS) {
		const struct arm64_cpu_capabilities *cap = cpu_hwcaps_ptrs[n];

		if (cap)
			return cap->matches(cap, CAP_SCOPE_SYSTEM);
	}
	return false;
}

/* ----------------------------------------------------------- boot CPU */

void __init init_cpu_capabilities(void)
{
	init_cpu_hwcaps_indirect_list_from_array(arm64_features);
	init_cpu_hwcaps_indirect_list_from_array(arm64_errata);
	update_cpu_capabilities(CAP_SCOPE_BOOT | CAP_SCOPE_LOCAL);
	enable_cpu_capabilities(CAP_SCOPE_BOOT);
}

/* ------------------------------------------------------ late CPU checks */

enum cpu_caps_verdict __verify_local_cpu_caps(u16 scope_mask)
{
	scope_mask &= CAP_SCOPE_MASK;
	for (unsigned int i = 0; i < ARM64_NCAPS; i++) {
		const struct arm64_cpu_capabilities *caps = cpu_hwcaps_ptrs[i];

		if (!caps || !(caps->type & scope_mask))
			continue;

		bool cpu_has_cap = caps->matches(caps, CAP_SCOPE_LOCAL);
		bool system_has_cap = cpus_have_cap(caps->capability);
		bool conflict;

		if (system_has_cap) {
			conflict = !cpu_has_cap && !(caps->type & CAP_LATE_OPTIONAL);
			if (!conflict && caps->cpu_enable)
				caps->cpu_enable(caps);
		} else {
			conflict = cpu_has_cap && !(caps->type & CAP_LATE_PERMITTED);
		}
		if (!conflict)
			continue;

		pr_crit("CPU%d: Detected conflict for capability %d (%s), System: %d, CPU: %d\n",
			static_cast<int>(smp_processor_id()), caps->capability, caps->desc,
			system_has_cap, cpu_has_cap);
		return (caps->type & CAP_PANIC_ON_CONFLICT) ? CPU_CAPS_PANIC : CPU_CAPS_REFUSE;
	}
	return CPU_CAPS_OK;
}

static __noreturn void cpu_park_forever(void)
{
	for (;;) {
		wfe();
		wfi();
	}
}

/* A refused CPU never comes up; one the system cannot live with makes the boot CPU panic. */
static void act_on_verdict(enum cpu_caps_verdict verdict)
{
	switch (verdict) {
	case CPU_CAPS_OK:
		return;
	case CPU_CAPS_PANIC:
		WRITE_ONCE(secondary_data.status, CPU_PANIC_KERNEL);
		dsb(sy);
		cpu_park_forever();
	case CPU_CAPS_REFUSE:
		// The refused CPU goes back to the firmware, or parks stuck.
		cpu_die_early();
	}
}

extern "C" void verify_local_cpu_caps(u16 scope_mask)
{
	act_on_verdict(__verify_local_cpu_caps(scope_mask));
}

enum cpu_caps_verdict verify_sve_features(void)
{
	u64 safe_len = read_sanitised_ftr_reg(SYS_ZCR_EL1) & ZCR_ELx_LEN_MAX;
	u64 len = __read_sysreg_by_encoding(SYS_ZCR_EL1) & ZCR_ELx_LEN_MAX;

	// The lengths themselves are probed on the CPU: a snapshot standing in
	// for one (a test's) tells only its ZCR.
	if (len >= safe_len && (cpuinfo_local_override || !sve_verify_vq_map()))
		return CPU_CAPS_OK;
	pr_crit("CPU%d: SVE: vector length support mismatch\n", static_cast<int>(smp_processor_id()));
	return CPU_CAPS_REFUSE;
}

/* A CPU that comes up after the capabilities are final. */
static void verify_local_cpu_capabilities(void)
{
	verify_local_cpu_caps(CAP_SCOPE_LOCAL | CAP_SCOPE_SYSTEM);
	act_on_verdict(verify_local_elf_hwcaps());
	if (system_supports_sve())
		act_on_verdict(verify_sve_features());
}

extern "C" void check_local_cpu_capabilities(void)
{
	verify_cpu_asid_bits();
	// The boot CPU's capabilities may already be patched in: all must agree.
	verify_local_cpu_caps(CAP_SCOPE_BOOT);

	if (!system_capabilities_finalized())
		update_cpu_capabilities(CAP_SCOPE_LOCAL);
	else
		verify_local_cpu_capabilities();
}

/* --------------------------------------------------------- finalising */

extern "C" void __init setup_cpu_features(void)
{
	update_cpu_capabilities(CAP_SCOPE_SYSTEM);
	enable_cpu_capabilities(CAP_SCOPE_LOCAL | CAP_SCOPE_SYSTEM);

	setup_elf_hwcaps(arm64_elf_hwcaps);
	if (system_supports_32bit_el0())
		setup_elf_hwcaps(compat_elf_hwcaps);

	sve_setup();
	// PENDING(signal): minsigstksz_setup (signal frames).

	static_branch_enable(&arm64_const_caps_ready);

	if (!ctr_cwg_bytes(read_sysreg(ctr_el0)))
		pr_warn("No Cache Writeback Granule information, assuming %d\n", ARCH_DMA_MINALIGN);
}

/* ------------------------------------------------------ panic report */

static int dump_cpu_hwcaps(struct notifier_block *self, unsigned long v, void *p)
{
	pr_emerg("0x%*pb\n", ARM64_NCAPS, cpu_hwcaps);
	return 0;
}

static struct notifier_block cpu_hwcaps_notifier = {
	.notifier_call = dump_cpu_hwcaps,
	.next = nullptr,
	.priority = 0,
};

static int __init register_cpu_hwcaps_dumper(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &cpu_hwcaps_notifier);
	return 0;
}
device_initcall(register_cpu_hwcaps_dumper);
