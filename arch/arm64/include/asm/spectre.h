/*
 * Speculative-execution mitigations: branch-predictor hardening
 * (Spectre variant 2), speculative store bypass (variant 4) with its
 * per-task control, and branch-history clearing (Spectre-BHB).
 *
 * Every CPU is examined as it comes up; the system-wide state only ever
 * moves from "safe" towards "affected".
 */
#pragma once

#include <asm/cpufeature.h>
#include <tovek/percpu.h>
#include <tovek/types.h>

struct alt_instr;
struct task_struct;

/* SMCCC 1.1 architecture workarounds the firmware may implement. */
#define ARM_SMCCC_ARCH_WORKAROUND_1 0x80008000
#define ARM_SMCCC_ARCH_WORKAROUND_2 0x80007fff
#define ARM_SMCCC_ARCH_WORKAROUND_3 0x80003fff
/* ARCH_FEATURES: the workaround is not needed on any CPU of the system. */
#define SMCCC_RET_NOT_REQUIRED (-2)

/* How one vulnerability stands; the system state is the worst of its CPUs. */
enum mitigation_state {
	SPECTRE_UNAFFECTED = 0,
	SPECTRE_MITIGATED = 1,
	SPECTRE_VULNERABLE = 2,
};

/* get_spectre_v2_workaround_state() */
#define ARM64_BP_HARDEN_UNKNOWN (-1)	// needed, not applied: vulnerable
#define ARM64_BP_HARDEN_WA_NEEDED 0	// needed and applied
#define ARM64_BP_HARDEN_NOT_REQUIRED 1

/* ssbd_state */
#define ARM64_SSBD_UNKNOWN (-1)		// the firmware cannot switch it
#define ARM64_SSBD_FORCE_DISABLE 0	// mitigation always off
#define ARM64_SSBD_KERNEL 1		// on in the kernel, per task in user space
#define ARM64_SSBD_FORCE_ENABLE 2	// mitigation always on
#define ARM64_SSBD_MITIGATED 3		// the firmware says it is not needed

/* Slots of the hardened kernel vectors, 2 KB each. */
enum arm64_bp_harden_el1_vectors {
	EL1_VECTOR_BHB_LOOP = 0,
	EL1_VECTOR_BHB_FW = 1,
	EL1_VECTOR_BHB_CLEAR_INSN = 2,
	EL1_VECTOR_KPTI = 3,	// only in the trampoline alias
};

/* What a CPU runs on entry from user space to undo branch-predictor training. */
struct bp_hardening_data {
	int hyp_vectors_slot;	// -1: none
	void (*fn)(void);
	const char *template_start;
};

DECLARE_PER_CPU(struct bp_hardening_data, bp_hardening_data);
/* Runs this CPU's callback when the system has branch-predictor hardening. */
void arm64_apply_bp_hardening(void);
/* Nonzero when this CPU needs the firmware store-bypass call around user space. */
DECLARE_PER_CPU(unsigned long, arm64_ssbd_callback_required);
/* The vector base this CPU uses while in user mode. */
DECLARE_PER_CPU(const char *, this_cpu_vector);

extern "C" {
extern char vectors[];
extern char __bp_harden_el1_vectors[];

extern int ssbd_state;

int get_spectre_v2_workaround_state(void);
enum mitigation_state arm64_get_spectre_bhb_state(void);

/* Store-bypass mitigation on or off for the calling CPU. */
void arm64_set_ssbd_mitigation(bool state);

/* The arm64 side of PR_GET/PR_SET_SPECULATION_CTRL. */
int arch_prctl_spec_ctrl_get(struct task_struct *task, unsigned long which);
int arch_prctl_spec_ctrl_set(struct task_struct *task, unsigned long which, unsigned long ctrl);

/* The BPF sysctl switched unprivileged BPF: 0 enabled it. */
void unpriv_ebpf_notify(int new_state);

/* Matchers and enable steps of the errata table. */
bool check_branch_predictor(const struct arm64_cpu_capabilities *entry, int scope);
void cpu_enable_branch_predictor_hardening(const struct arm64_cpu_capabilities *cap);
bool has_ssbd_mitigation(const struct arm64_cpu_capabilities *entry, int scope);
void cpu_enable_ssbd_mitigation(const struct arm64_cpu_capabilities *cap);
bool is_spectre_bhb_affected(const struct arm64_cpu_capabilities *entry, int scope);
void spectre_bhb_enable_mitigation(const struct arm64_cpu_capabilities *entry);

/*
 * Boot-time patching callbacks: SMC or HVC for the firmware calls of the
 * entry code, the store-bypass call switched in, and this system's
 * branch-history loop count.
 */
void arm64_update_smccc_conduit(struct alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst);
void arm64_enable_wa2_handling(struct alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst);
void spectre_bhb_patch_loop_iter(struct alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst);
}
