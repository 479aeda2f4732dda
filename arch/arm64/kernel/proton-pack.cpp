/*
 * Speculative-execution mitigations, decided per CPU as each comes up:
 *
 * - Spectre v2: branch-predictor hardening, a firmware call (or a
 *   return-stack flush) on every entry from user space, on CPUs that are
 *   neither known safe nor report CSV2;
 * - Spectre v4: speculative store bypass, switched by the firmware (or
 *   PSTATE.SSBS) for the kernel and, per task, for user space;
 * - Spectre-BHB: the branch history cleared on entry from user space, by
 *   a loop, an instruction or a firmware call chosen per CPU through the
 *   hardened vector tables.
 *
 * Every flag starts optimistic and only ever moves towards "affected";
 * the vulnerability reports read them.
 */
#include "spectre_internal.h"
#include "cpu_errata.h"

#include <asm/cpu.h>
#include <asm/cpufeature.h>
#include <asm/cmpxchg.h>
#include <asm/insn.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>
#include <tovek/arm-smccc.h>
#include <tovek/bug.h>
#include <tovek/cpu.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <uapi/tovek/prctl.h>

extern "C" {
bool __spectrev2_safe = true;
bool __hardenbp_enab = true;
bool __nospectre_v2;

int ssbd_state = ARM64_SSBD_KERNEL;
bool __ssb_safe = true;

int spectre_bhb_state = SPECTRE_UNAFFECTED;
u8 max_bhb_k;
bool system_affected;

__section(PER_CPU_SECTION) const char *this_cpu_vector = vectors;
}

struct spectre_messages_printed spectre_printed;

/* Prints at most once per boot: the flag is its message's. */
#define print_once(flag, level_fn, ...)          \
	do {                                     \
		if (!spectre_printed.flag) {     \
			spectre_printed.flag = true; \
			level_fn(__VA_ARGS__);   \
		}                                \
	} while (0)

/* The ID register this CPU has (local scope) or the system's safe value. */
static u64 read_id_reg(u32 sys_id, int scope)
{
	if (scope == CAP_SCOPE_LOCAL)
		return __read_sysreg_by_encoding(sys_id);
	return read_sanitised_ftr_reg(sys_id);
}

/* ARCH_FEATURES for one workaround; "not supported" without a conduit. */
static int firmware_workaround_state(unsigned long workaround)
{
	struct arm_smccc_res res;

	arm_smccc_1_1_invoke(ARM_SMCCC_ARCH_FEATURES_FUNC_ID, workaround, 0, 0, &res);
	return static_cast<int>(res.a0);
}

/* -------------------------------------------------------- Spectre v2 */

extern "C" int get_spectre_v2_workaround_state(void)
{
	if (__spectrev2_safe)
		return ARM64_BP_HARDEN_NOT_REQUIRED;
	if (!__hardenbp_enab)
		return ARM64_BP_HARDEN_UNKNOWN;
	return ARM64_BP_HARDEN_WA_NEEDED;
}

static void call_smc_arch_workaround_1(void)
{
	__arm_smccc_smc(ARM_SMCCC_ARCH_WORKAROUND_1, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr);
}

static void call_hvc_arch_workaround_1(void)
{
	__arm_smccc_hvc(ARM_SMCCC_ARCH_WORKAROUND_1, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr);
}

/* Overwrites the return-address stack with 16 calls to the next instruction. */
static void qcom_link_stack_sanitization(void)
{
	u64 lr;

	asm volatile("mov	%0, x30\n"
		     ".rept	16\n"
		     "bl	. + 4\n"
		     ".endr\n"
		     "mov	x30, %0\n"
		     : "=&r"(lr)
		     :
		     : "x30", "memory");
}

/* Falkor parts 0x800 and 0xc00, any variant and revision. */
static bool is_qcom_falkor(u32 midr)
{
	return (midr & 0xff0fbff0) == 0x510f8000;
}

/*
 * PENDING(kvm): the hardened hypervisor vectors (KVM) and the SMC template
 * copied into their slots. Without a hypervisor there is nothing to
 * harden at EL2: the CPU only gets its entry callback.
 */
static void install_bp_hardening_cb(void (*fn)(void))
{
	this_cpu_ptr(&bp_hardening_data)->fn = fn;
}

static constexpr int BP_FW_NOT_AFFECTED = 0;
static constexpr int BP_FW_INSTALLED = 1;
static constexpr int BP_FW_MISSING = -1;

static int detect_harden_bp_fw(void)
{
	enum arm_smccc_conduit conduit = arm_smccc_1_1_get_conduit();
	void (*cb)(void);

	switch (firmware_workaround_state(ARM_SMCCC_ARCH_WORKAROUND_1)) {
	case 1:
		return BP_FW_NOT_AFFECTED;
	case 0:
		break;
	default:
		return BP_FW_MISSING;
	}
	// The answer came through a conduit, so there is one.
	cb = conduit == SMCCC_CONDUIT_SMC ? call_smc_arch_workaround_1 : call_hvc_arch_workaround_1;
	if (is_qcom_falkor(read_cpuid_id()))
		cb = qcom_link_stack_sanitization;
	install_bp_hardening_cb(cb);
	return BP_FW_INSTALLED;
}

static const struct midr_range spectre_v2_safe_list[] = {
	MIDR_ALL_VERSIONS(MIDR_CORTEX_A35),
	MIDR_ALL_VERSIONS(MIDR_CORTEX_A53),
	MIDR_ALL_VERSIONS(MIDR_CORTEX_A55),
	MIDR_ALL_VERSIONS(MIDR_BRAHMA_B53),
	MIDR_ALL_VERSIONS(MIDR_HISI_TSV110),
	MIDR_ALL_VERSIONS(MIDR_QCOM_KRYO_3XX_SILVER),
	MIDR_ALL_VERSIONS(MIDR_QCOM_KRYO_4XX_SILVER),
	{},
};

extern "C" bool check_branch_predictor(const struct arm64_cpu_capabilities *entry, int scope)
{
	WARN_ON(scope != CAP_SCOPE_LOCAL);

	if (cpuid_feature_extract_unsigned_field(read_id_reg(SYS_ID_AA64PFR0_EL1, scope),
						 ID_AA64PFR0_EL1_CSV2_SHIFT))
		return false;
	if (is_midr_in_range_list(read_cpuid_id(), spectre_v2_safe_list))
		return false;

	int fw = detect_harden_bp_fw();
	if (fw == BP_FW_NOT_AFFECTED)
		return false;

	__spectrev2_safe = false;
	if (__nospectre_v2 || cpu_mitigations_off()) {
		print_once(v2_disabled, pr_info, "spectrev2 mitigation disabled by command line option\n");
		__hardenbp_enab = false;
		return false;
	}
	if (fw == BP_FW_MISSING) {
		print_once(v2_fw_missing, pr_warn, "ARM_SMCCC_ARCH_WORKAROUND_1 missing from firmware\n");
		__hardenbp_enab = false;
		return false;
	}
	return true;
}

/* A CPU coming up after the decision installs its own callback. */
extern "C" void cpu_enable_branch_predictor_hardening(const struct arm64_cpu_capabilities *cap)
{
	cap->matches(cap, CAP_SCOPE_LOCAL);
}

static int __init parse_nospectre_v2(char *arg)
{
	__nospectre_v2 = true;
	return 0;
}
early_param("nospectre_v2", parse_nospectre_v2);

/* ----------------------------------------------- speculative store bypass */

static int __init ssbd_cfg(char *buf)
{
	static constexpr struct {
		const char *str;
		int state;
	} ssbd_options[] = {
		{ "force-on", ARM64_SSBD_FORCE_ENABLE },
		{ "force-off", ARM64_SSBD_FORCE_DISABLE },
		{ "kernel", ARM64_SSBD_KERNEL },
	};

	if (!buf || !buf[0])
		return -EINVAL;
	for (const auto &opt : ssbd_options) {
		if (strncmp(buf, opt.str, strlen(opt.str)))
			continue;
		ssbd_state = opt.state;
		return 0;
	}
	return -EINVAL;
}
early_param("ssbd", ssbd_cfg);

/* MSR SSBS, #imm: 1 lets loads pass older stores, 0 forbids it. */
#define SET_PSTATE_SSBS(imm) ".inst " __stringify(0xd503403f | ((imm) << 8))

extern "C" void arm64_set_ssbd_mitigation(bool state)
{
	if (this_cpu_has_cap(ARM64_FEAT_SSBS)) {
		if (state)
			asm volatile(SET_PSTATE_SSBS(0) : : : "memory");
		else
			asm volatile(SET_PSTATE_SSBS(1) : : : "memory");
		return;
	}

	switch (arm_smccc_1_1_get_conduit()) {
	case SMCCC_CONDUIT_SMC:
		__arm_smccc_smc(ARM_SMCCC_ARCH_WORKAROUND_2, state, 0, 0, 0, 0, 0, 0, nullptr, nullptr);
		break;
	case SMCCC_CONDUIT_HVC:
		__arm_smccc_hvc(ARM_SMCCC_ARCH_WORKAROUND_2, state, 0, 0, 0, 0, 0, 0, nullptr, nullptr);
		break;
	default:
		print_once(ssbd_no_conduit, WARN_ON, 1);
		break;
	}
}

extern "C" bool has_ssbd_mitigation(const struct arm64_cpu_capabilities *entry, int scope)
{
	WARN_ON(scope != CAP_SCOPE_LOCAL);
	bool required;

	if (cpu_mitigations_off())
		ssbd_state = ARM64_SSBD_FORCE_DISABLE;

	bool this_cpu_safe = is_midr_in_range_list(read_cpuid_id(), entry->midr_range_list);

	if (this_cpu_has_cap(ARM64_FEAT_SSBS)) {
		if (!this_cpu_safe)
			__ssb_safe = false;
		required = false;
		goto out_printmsg;
	}

	switch (firmware_workaround_state(ARM_SMCCC_ARCH_WORKAROUND_2)) {
	case SMCCC_RET_NOT_SUPPORTED:
		ssbd_state = ARM64_SSBD_UNKNOWN;
		if (!this_cpu_safe)
			__ssb_safe = false;
		return false;
	case SMCCC_RET_NOT_REQUIRED:
		print_once(ssbd_not_required, pr_info, "%s mitigation not required\n", entry->desc);
		ssbd_state = ARM64_SSBD_MITIGATED;
		return false;
	case SMCCC_RET_SUCCESS:
		__ssb_safe = false;
		required = true;
		break;
	case 1:	// not required on this CPU
		required = false;
		break;
	default:
		WARN_ON(1);
		if (!this_cpu_safe)
			__ssb_safe = false;
		return false;
	}

	switch (ssbd_state) {
	case ARM64_SSBD_FORCE_DISABLE:
		arm64_set_ssbd_mitigation(false);
		required = false;
		break;
	case ARM64_SSBD_KERNEL:
		if (required) {
			__this_cpu_write(arm64_ssbd_callback_required, 1);
			arm64_set_ssbd_mitigation(true);
		}
		break;
	case ARM64_SSBD_FORCE_ENABLE:
		arm64_set_ssbd_mitigation(true);
		required = true;
		break;
	default:
		WARN_ON(1);
		break;
	}

out_printmsg:
	if (ssbd_state == ARM64_SSBD_FORCE_DISABLE)
		print_once(ssbd_cmdline, pr_info, "%s disabled from command-line\n", entry->desc);
	else if (ssbd_state == ARM64_SSBD_FORCE_ENABLE)
		print_once(ssbd_cmdline, pr_info, "%s forced from command-line\n", entry->desc);
	return required;
}

extern "C" void cpu_enable_ssbd_mitigation(const struct arm64_cpu_capabilities *cap)
{
	if (ssbd_state != ARM64_SSBD_FORCE_DISABLE)
		cap->matches(cap, CAP_SCOPE_LOCAL);
}

/* ------------------------------------------------------------ Spectre-BHB */

extern "C" enum mitigation_state arm64_get_spectre_bhb_state(void)
{
	return static_cast<enum mitigation_state>(READ_ONCE(spectre_bhb_state));
}

/* The system state is the worst of its CPUs: only ever raised. */
static void update_mitigation_state(int *oldp, enum mitigation_state new_state)
{
	int state;

	do {
		state = READ_ONCE(*oldp);
		if (new_state <= state)
			break;
	} while (cmpxchg_relaxed(oldp, state, static_cast<int>(new_state)) != state);
}

/* ID_AA64MMFR1_EL1.ECBHB: taking an exception clears the branch history. */
static constexpr unsigned int ID_AA64MMFR1_EL1_ECBHB_SHIFT = 60;

static bool supports_csv2p3(int scope)
{
	return cpuid_feature_extract_unsigned_field(read_id_reg(SYS_ID_AA64PFR0_EL1, scope),
						    ID_AA64PFR0_EL1_CSV2_SHIFT) == 3;
}

static bool supports_clearbhb(int scope)
{
	return cpuid_feature_extract_unsigned_field(read_id_reg(SYS_ID_AA64ISAR2_EL1, scope),
						    ID_AA64ISAR2_EL1_CLRBHB_SHIFT) != 0;
}

static bool supports_ecbhb(int scope)
{
	return cpuid_feature_extract_unsigned_field(read_id_reg(SYS_ID_AA64MMFR1_EL1, scope),
						    ID_AA64MMFR1_EL1_ECBHB_SHIFT) != 0;
}

u8 spectre_bhb_loop_count(u32 midr)
{
	static const struct midr_range k32[] = {
		MIDR_ALL_VERSIONS(MIDR_CORTEX_A78), MIDR_ALL_VERSIONS(MIDR_CORTEX_A78C),
		MIDR_ALL_VERSIONS(MIDR_CORTEX_X1), MIDR_ALL_VERSIONS(MIDR_CORTEX_A710),
		MIDR_ALL_VERSIONS(MIDR_CORTEX_X2), MIDR_ALL_VERSIONS(MIDR_NEOVERSE_N2),
		MIDR_ALL_VERSIONS(MIDR_NEOVERSE_V1), {},
	};
	static const struct midr_range k24[] = {
		MIDR_ALL_VERSIONS(MIDR_CORTEX_A77), MIDR_ALL_VERSIONS(MIDR_CORTEX_A76),
		MIDR_ALL_VERSIONS(MIDR_NEOVERSE_N1), {},
	};
	static const struct midr_range k11[] = { MIDR_ALL_VERSIONS(MIDR_AMPERE1), {} };
	static const struct midr_range k8[] = {
		MIDR_ALL_VERSIONS(MIDR_CORTEX_A72), MIDR_ALL_VERSIONS(MIDR_CORTEX_A57), {},
	};

	if (is_midr_in_range_list(midr, k32))
		return 32;
	if (is_midr_in_range_list(midr, k24))
		return 24;
	if (is_midr_in_range_list(midr, k11))
		return 11;
	if (is_midr_in_range_list(midr, k8))
		return 8;
	return 0;
}

/* This CPU's loop count (raising the system's), or the system's largest. */
static u8 spectre_bhb_loop_affected(int scope)
{
	if (scope != CAP_SCOPE_LOCAL)
		return READ_ONCE(max_bhb_k);

	u8 k = spectre_bhb_loop_count(read_cpuid_id());
	if (k > max_bhb_k)
		WRITE_ONCE(max_bhb_k, k);
	return k;
}

static enum mitigation_state spectre_bhb_get_cpu_fw_mitigation_state(void)
{
	switch (firmware_workaround_state(ARM_SMCCC_ARCH_WORKAROUND_3)) {
	case SMCCC_RET_SUCCESS:
		return SPECTRE_MITIGATED;
	case 1:
		return SPECTRE_UNAFFECTED;
	default:
		return SPECTRE_VULNERABLE;
	}
}

static bool is_spectre_bhb_fw_affected(int scope)
{
	static const struct midr_range firmware_mitigated_cpus[] = {
		MIDR_ALL_VERSIONS(MIDR_CORTEX_A73),
		MIDR_ALL_VERSIONS(MIDR_CORTEX_A75),
		{},
	};

	if (scope != CAP_SCOPE_LOCAL)
		return READ_ONCE(system_affected);

	bool cpu_in_list = is_midr_in_range_list(read_cpuid_id(), firmware_mitigated_cpus);
	bool has_smccc = arm_smccc_1_1_get_conduit() != SMCCC_CONDUIT_NONE;
	if (cpu_in_list || (has_smccc && spectre_bhb_get_cpu_fw_mitigation_state() == SPECTRE_MITIGATED)) {
		WRITE_ONCE(system_affected, true);
		return true;
	}
	return false;
}

extern "C" bool is_spectre_bhb_affected(const struct arm64_cpu_capabilities *entry, int scope)
{
	WARN_ON(scope != CAP_SCOPE_LOCAL);

	if (supports_csv2p3(scope))
		return false;
	if (supports_clearbhb(scope))
		return true;
	if (spectre_bhb_loop_affected(scope))
		return true;
	return is_spectre_bhb_fw_affected(scope);
}

/*
 * The vectors this CPU uses from now on: slot of the hardened kernel
 * vectors, or of their trampoline alias under page-table isolation.
 */
static void this_cpu_set_vectors(enum arm64_bp_harden_el1_vectors slot)
{
	// PENDING(kpti): the trampoline alias of the entry code. Isolation is never
	// turned on without it, so the kernel vectors are the ones to switch.
	if (WARN_ON_ONCE(arm64_kernel_unmapped_at_el0() || slot == EL1_VECTOR_KPTI))
		return;

	const char *v = __bp_harden_el1_vectors + slot * 2048;
	__this_cpu_write(this_cpu_vector, v);
	write_sysreg(reinterpret_cast<u64>(v), vbar_el1);
	isb();
}

/* The hypervisor vector templates, in the order they are laid out. */
enum bhb_hyp_template {
	BHB_HYP_WA3_SMC,
	BHB_HYP_LOOP_K8,
	BHB_HYP_LOOP_K11,
	BHB_HYP_LOOP_K24,
	BHB_HYP_LOOP_K32,
	BHB_HYP_CLEARBHB,
};

/*
 * PENDING(kvm): the hardened hypervisor vectors (KVM): under bp_lock, the slot
 * of a CPU with the same template, or a new one with the template copied
 * in. A kernel that runs no guests has no EL2 vectors to harden.
 */
static void kvm_setup_bhb_slot(enum bhb_hyp_template t)
{
	(void)t;
}

extern "C" void spectre_bhb_enable_mitigation(const struct arm64_cpu_capabilities *entry)
{
	enum mitigation_state state = SPECTRE_VULNERABLE;

	if (!is_spectre_bhb_affected(entry, CAP_SCOPE_LOCAL))
		return;

	if (get_spectre_v2_workaround_state() == ARM64_BP_HARDEN_UNKNOWN) {
		// No point in mitigating the history while the predictor itself is open.
	} else if (cpu_mitigations_off()) {
		print_once(bhb_disabled, pr_info, "spectre-bhb mitigation disabled by command line option\n");
	} else if (supports_ecbhb(CAP_SCOPE_LOCAL)) {
		state = SPECTRE_MITIGATED;
	} else if (supports_clearbhb(CAP_SCOPE_LOCAL)) {
		kvm_setup_bhb_slot(BHB_HYP_CLEARBHB);
		this_cpu_set_vectors(EL1_VECTOR_BHB_CLEAR_INSN);
		state = SPECTRE_MITIGATED;
	} else if (spectre_bhb_loop_affected(CAP_SCOPE_LOCAL)) {
		switch (spectre_bhb_loop_affected(CAP_SCOPE_SYSTEM)) {
		case 8:
			kvm_setup_bhb_slot(BHB_HYP_LOOP_K8);
			break;
		case 11:
			kvm_setup_bhb_slot(BHB_HYP_LOOP_K11);
			break;
		case 24:
			kvm_setup_bhb_slot(BHB_HYP_LOOP_K24);
			break;
		case 32:
			kvm_setup_bhb_slot(BHB_HYP_LOOP_K32);
			break;
		default:
			print_once(bhb_bad_loop_count, WARN_ON, 1);
			break;
		}
		this_cpu_set_vectors(EL1_VECTOR_BHB_LOOP);
		state = SPECTRE_MITIGATED;
	} else if (is_spectre_bhb_fw_affected(CAP_SCOPE_LOCAL)) {
		if (spectre_bhb_get_cpu_fw_mitigation_state() == SPECTRE_MITIGATED) {
			kvm_setup_bhb_slot(BHB_HYP_WA3_SMC);
			this_cpu_set_vectors(EL1_VECTOR_BHB_FW);
			// The WA3 call in the vectors does the WA1 callback's work too.
			__this_cpu_write(bp_hardening_data.fn, nullptr);
			state = SPECTRE_MITIGATED;
		}
	}

	update_mitigation_state(&spectre_bhb_state, state);
}

/* ---------------------------------------------------- patching callbacks */

static constexpr u32 INSN_SMC_0 = 0xd4000003;
static constexpr u32 INSN_HVC_0 = 0xd4000002;

extern "C" void arm64_update_smccc_conduit(struct alt_instr *alt, u32 *origptr, u32 *updptr,
					   int nr_inst)
{
	BUG_ON(nr_inst != 1);
	switch (arm_smccc_1_1_get_conduit()) {
	case SMCCC_CONDUIT_SMC:
		*updptr = INSN_SMC_0;
		break;
	case SMCCC_CONDUIT_HVC:
		*updptr = INSN_HVC_0;
		break;
	default:
		break;
	}
}

extern "C" void arm64_enable_wa2_handling(struct alt_instr *alt, u32 *origptr, u32 *updptr,
					  int nr_inst)
{
	BUG_ON(nr_inst != 1);
	// Only the dynamic state switches the mitigation around user space.
	if (ssbd_state == ARM64_SSBD_KERNEL)
		*updptr = aarch64_insn_gen_nop();
}

extern "C" void spectre_bhb_patch_loop_iter(struct alt_instr *alt, u32 *origptr, u32 *updptr,
					    int nr_inst)
{
	BUG_ON(nr_inst != 1);
	u8 k = spectre_bhb_loop_affected(CAP_SCOPE_SYSTEM);

	// With no CPU needing the loop a count of 0 would spin 2^64 times in
	// the loop table; keep the built-in count, which is the largest.
	if (!k)
		return;

	auto rd = static_cast<enum aarch64_insn_register>(
		aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RD, *origptr));
	*updptr = aarch64_insn_gen_movewide(rd, k, 0, AARCH64_INSN_VARIANT_64BIT,
					    AARCH64_INSN_MOVEWIDE_ZERO);
}

/* ------------------------------------------------------ per-task control */

/* Task atomic flags of the store-bypass control. */
static constexpr unsigned int PFA_SPEC_SSB_DISABLE = 3;
static constexpr unsigned int PFA_SPEC_SSB_FORCE_DISABLE = 4;

static bool task_spec_ssb_disable(struct task_struct *task)
{
	return test_bit(PFA_SPEC_SSB_DISABLE, &task->atomic_flags);
}

static bool task_spec_ssb_force_disable(struct task_struct *task)
{
	return test_bit(PFA_SPEC_SSB_FORCE_DISABLE, &task->atomic_flags);
}

/* The user PSTATE the task returns with: SSBS set lets its loads bypass stores. */
static void ssbd_ssbs_enable(struct task_struct *task)
{
	task_pt_regs(task)->pstate |= PSR_SSBS_BIT;
}

static void ssbd_ssbs_disable(struct task_struct *task)
{
	task_pt_regs(task)->pstate &= ~static_cast<u64>(PSR_SSBS_BIT);
}

/*
 * The user interface speaks of speculation being enabled or disabled,
 * the mitigation is the reverse: disabling speculation turns it on.
 */
static int ssbd_prctl_set(struct task_struct *task, unsigned long ctrl)
{
	int state = ssbd_state;

	if (state == ARM64_SSBD_UNKNOWN)
		return -ENODEV;
	if (state == ARM64_SSBD_MITIGATED) {
		switch (ctrl) {
		case PR_SPEC_ENABLE:
			return -EPERM;
		case PR_SPEC_DISABLE:
		case PR_SPEC_FORCE_DISABLE:
			return 0;
		}
	}

	switch (ctrl) {
	case PR_SPEC_ENABLE:
		if (state == ARM64_SSBD_FORCE_ENABLE || task_spec_ssb_force_disable(task))
			return -EPERM;
		clear_bit(PFA_SPEC_SSB_DISABLE, &task->atomic_flags);
		clear_tsk_thread_flag(task, TF_SSBD);
		ssbd_ssbs_enable(task);
		return 0;
	case PR_SPEC_DISABLE:
		if (state == ARM64_SSBD_FORCE_DISABLE)
			return -EPERM;
		set_bit(PFA_SPEC_SSB_DISABLE, &task->atomic_flags);
		set_tsk_thread_flag(task, TF_SSBD);
		ssbd_ssbs_disable(task);
		return 0;
	case PR_SPEC_FORCE_DISABLE:
		if (state == ARM64_SSBD_FORCE_DISABLE)
			return -EPERM;
		set_bit(PFA_SPEC_SSB_DISABLE, &task->atomic_flags);
		set_bit(PFA_SPEC_SSB_FORCE_DISABLE, &task->atomic_flags);
		set_tsk_thread_flag(task, TF_SSBD);
		ssbd_ssbs_disable(task);
		return 0;
	default:
		return -ERANGE;
	}
}

extern "C" int arch_prctl_spec_ctrl_set(struct task_struct *task, unsigned long which,
					unsigned long ctrl)
{
	if (which != PR_SPEC_STORE_BYPASS)
		return -ENODEV;
	return ssbd_prctl_set(task, ctrl);
}

static int ssbd_prctl_get(struct task_struct *task)
{
	switch (ssbd_state) {
	case ARM64_SSBD_UNKNOWN:
		return -ENODEV;
	case ARM64_SSBD_FORCE_ENABLE:
		return PR_SPEC_DISABLE;
	case ARM64_SSBD_KERNEL:
		if (task_spec_ssb_force_disable(task))
			return PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE;
		if (task_spec_ssb_disable(task))
			return PR_SPEC_PRCTL | PR_SPEC_DISABLE;
		return PR_SPEC_PRCTL | PR_SPEC_ENABLE;
	case ARM64_SSBD_FORCE_DISABLE:
		return PR_SPEC_ENABLE;
	default:
		return PR_SPEC_NOT_AFFECTED;
	}
}

extern "C" int arch_prctl_spec_ctrl_get(struct task_struct *task, unsigned long which)
{
	if (which != PR_SPEC_STORE_BYPASS)
		return -ENODEV;
	return ssbd_prctl_get(task);
}

/* --------------------------------------------------------------- reports */

/*
 * PENDING(bpf): the BPF system call and its "unprivileged_bpf_disabled"
 * sysctl. Without them no unprivileged program can be loaded.
 */
static bool unprivileged_ebpf_enabled(void)
{
	return false;
}

static constexpr const char EBPF_WARN[] =
	"Unprivileged eBPF is enabled, data leaks possible via Spectre v2 BHB attacks!\n";

extern "C" void unpriv_ebpf_notify(int new_state)
{
	if (__spectrev2_safe && !new_state && arm64_get_spectre_bhb_state() == SPECTRE_MITIGATED)
		pr_err("WARNING: %s", EBPF_WARN);
}

extern "C" ssize_t cpu_show_spectre_v1(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "Mitigation: __user pointer sanitization\n");
}

extern "C" ssize_t cpu_show_spectre_v2(struct device *dev, struct device_attribute *attr, char *buf)
{
	enum mitigation_state bhb = arm64_get_spectre_bhb_state();

	if (bhb == SPECTRE_UNAFFECTED) {
		if (__spectrev2_safe)
			return sprintf(buf, "Not affected\n");
		if (__hardenbp_enab)
			return sprintf(buf, "Mitigation: %s%s\n", "Branch predictor hardening", "");
		return sprintf(buf, "Vulnerable\n");
	}

	const char *v2 = __spectrev2_safe ? "CSV2" : "Branch predictor hardening";
	const char *bhb_str = bhb == SPECTRE_MITIGATED ? ", BHB" : ", but not BHB";

	if (!__hardenbp_enab)
		return sprintf(buf, "Vulnerable\n");
	if (bhb == SPECTRE_MITIGATED && unprivileged_ebpf_enabled())
		return sprintf(buf, "Vulnerable: Unprivileged eBPF enabled\n");
	return sprintf(buf, "Mitigation: %s%s\n", v2, bhb_str);
}

extern "C" ssize_t cpu_show_spec_store_bypass(struct device *dev, struct device_attribute *attr,
					      char *buf)
{
	if (__ssb_safe)
		return sprintf(buf, "Not affected\n");
	if (ssbd_state == ARM64_SSBD_KERNEL || ssbd_state == ARM64_SSBD_FORCE_ENABLE)
		return sprintf(buf, "Mitigation: Speculative Store Bypass disabled via prctl\n");
	return sprintf(buf, "Vulnerable\n");
}
