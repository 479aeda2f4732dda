/*
 * Kernel page-table isolation: whether the kernel must unmap itself while
 * user space runs (CPUs that may leak kernel memory by speculation, or a
 * randomised kernel address worth hiding), the switch of the kernel's
 * mappings to non-global ones when it is turned on after boot, and the
 * Meltdown report.
 */
#define pr_fmt(fmt) "CPU features: " fmt

#include "cpu_errata.h"
#include "kpti_internal.h"

#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/kpti.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/spectre.h>
#include <tovek/bug.h>
#include <tovek/cpu.h>
#include <tovek/cpumask.h>
#include <tovek/init.h>
#include <tovek/kstrtox.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/sprintf.h>

extern "C" {
int __kpti_forced;
bool __meltdown_safe = true;
}

/*
 * PENDING(kpti): the entry trampoline (tramp_vectors and its alias in the
 * kernel page tables). Until it exists the kernel cannot run unmapped:
 * a CPU that needs isolation is reported vulnerable instead.
 */
static constexpr bool kpti_trampoline_available = false;

static const struct midr_range kpti_safe_list[] = {
	MIDR_ALL_VERSIONS(MIDR_CAVIUM_THUNDERX2),
	MIDR_ALL_VERSIONS(MIDR_BRCM_VULCAN),
	MIDR_ALL_VERSIONS(MIDR_BRAHMA_B53),
	MIDR_ALL_VERSIONS(MIDR_CORTEX_A35),
	MIDR_ALL_VERSIONS(MIDR_CORTEX_A53),
	MIDR_ALL_VERSIONS(MIDR_CORTEX_A55),
	MIDR_ALL_VERSIONS(MIDR_CORTEX_A57),
	MIDR_ALL_VERSIONS(MIDR_CORTEX_A72),
	MIDR_ALL_VERSIONS(MIDR_CORTEX_A73),
	MIDR_ALL_VERSIONS(MIDR_HISI_TSV110),
	MIDR_ALL_VERSIONS(MIDR_NVIDIA_CARMEL),
	MIDR_ALL_VERSIONS(MIDR_CPU_MODEL(ARM_CPU_IMP_QCOM, 0x800)),
	MIDR_ALL_VERSIONS(MIDR_CPU_MODEL(ARM_CPU_IMP_QCOM, 0x801)),
	MIDR_ALL_VERSIONS(MIDR_CPU_MODEL(ARM_CPU_IMP_QCOM, 0x803)),
	MIDR_ALL_VERSIONS(MIDR_CPU_MODEL(ARM_CPU_IMP_QCOM, 0x805)),
	{},
};

extern "C" bool kaslr_requires_kpti(void)
{
	if (kimage_vaddr == KIMAGE_VADDR)
		return false;

	// E0PD keeps user space from probing the kernel half without it.
	u64 mmfr2 = __read_sysreg_by_encoding(SYS_ID_AA64MMFR2_EL1);
	if (cpuid_feature_extract_unsigned_field(mmfr2, ID_AA64MMFR2_EL1_E0PD_SHIFT))
		return false;

	// These CPUs cannot run the kernel unmapped at all.
	if (is_midr_in_range_list(read_cpuid_id(), cavium_erratum_27456_cpus))
		return false;
	return true;
}

struct kpti_messages_printed kpti_printed;

bool kpti_decide(const struct arm64_cpu_capabilities *entry, int scope)
{
	// Both tests run: the feature test must not be skipped by a list hit.
	bool in_safe_list = is_midr_in_range_list(read_cpuid_id(), kpti_safe_list);
	bool has_csv3 = has_cpuid_feature(entry, scope);
	bool meltdown_safe = in_safe_list || has_csv3;

	if (!meltdown_safe)
		__meltdown_safe = false;

	const char *reason = "kpti command line option";
	if (this_cpu_has_cap(ARM64_WORKAROUND_CAVIUM_27456)) {
		reason = "ARM64_WORKAROUND_CAVIUM_27456";
		__kpti_forced = -1;
	}
	if (kaslr_requires_kpti() && !__kpti_forced) {
		reason = "KASLR";
		__kpti_forced = 1;
	}
	if (cpu_mitigations_off() && !__kpti_forced) {
		reason = "mitigations=off";
		__kpti_forced = -1;
	}

	if (!__kpti_forced)
		return !meltdown_safe;
	if (!kpti_printed.forced) {
		kpti_printed.forced = true;
		pr_info("kernel page table isolation forced %s by %s\n",
			__kpti_forced > 0 ? "ON" : "OFF", reason);
	}
	return __kpti_forced > 0;
}

extern "C" bool unmap_kernel_at_el0(const struct arm64_cpu_capabilities *entry, int scope)
{
	if (!kpti_decide(entry, scope))
		return false;
	if (kpti_trampoline_available)
		return true;
	if (!kpti_printed.unavailable) {
		kpti_printed.unavailable = true;
		pr_warn("kernel page table isolation needed but not available\n");
	}
	return false;
}

static int __init parse_kpti(char *str)
{
	bool enabled;

	// An unparsable value leaves the decision to the hardware.
	if (kstrtobool(str, &enabled))
		return 0;
	__kpti_forced = enabled ? 1 : -1;
	return 0;
}
early_param("kpti", parse_kpti);

extern "C" void kpti_install_ng_mappings(const struct arm64_cpu_capabilities *cap)
{
	int cpu = static_cast<int>(smp_processor_id());

	if (__this_cpu_read(this_cpu_vector) == vectors) {
		WARN_ON_ONCE(!cpus_have_cap(ARM64_FEAT_KPTI));
		// PENDING(kpti): switch this CPU to the trampoline vectors. The
		// capability is never set while they do not exist.
	}

	// KASLR booted with non-global mappings, or the remapping ran already.
	if (READ_ONCE(arm64_use_ng_mappings))
		return;

	auto remap = reinterpret_cast<void (*)(int, int, phys_addr_t)>(
		__pa_symbol(idmap_kpti_install_ng_mappings));

	cpu_install_idmap();
	remap(cpu, static_cast<int>(cpumask_weight(cpu_online_mask)), __pa_symbol(swapper_pg_dir));
	cpu_uninstall_idmap();

	// Every other CPU is past the check above: CPU 0 waited for them all.
	if (!cpu)
		WRITE_ONCE(arm64_use_ng_mappings, true);
}

extern "C" ssize_t cpu_show_meltdown(struct device *dev, struct device_attribute *attr, char *buf)
{
	if (__meltdown_safe)
		return sprintf(buf, "Not affected\n");
	if (arm64_kernel_unmapped_at_el0())
		return sprintf(buf, "Mitigation: PTI\n");
	return sprintf(buf, "Vulnerable\n");
}
