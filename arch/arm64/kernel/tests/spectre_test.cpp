/*
 * The Spectre v2, store-bypass and branch-history decisions on synthetic
 * CPUs against a fake firmware: what each CPU model, feature register,
 * firmware answer and option leads to, the callbacks and vectors a CPU
 * ends up with, the messages printed once, and the report strings.
 */
#include "alternative_fixture.h"
#include "mitigation_fixture.h"

#include <asm/insn.h>
#include <asm/spectre.h>
#include <tovek/cpu.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/sched.h>
#include <tovek/string.h>
#include <uapi/tovek/prctl.h>
#include <asm/ptrace.h>
#include <tovek/slab.h>

namespace {

constexpr u32 ARM = 0x41, QCOM = 0x51, AMPERE = 0xc0;
constexpr u32 A53 = midr_of(ARM, 0xd03), A55 = midr_of(ARM, 0xd05), A57 = midr_of(ARM, 0xd07, 1, 1);
constexpr u32 A73 = midr_of(ARM, 0xd09), A76 = midr_of(ARM, 0xd0b, 4, 0), A78 = midr_of(ARM, 0xd41);
constexpr u32 FALKOR = midr_of(QCOM, 0xc00, 2, 1), AMPERE1 = midr_of(AMPERE, 0xac3);
constexpr u32 UNLISTED = midr_of(ARM, 0xd99);

constexpr auto NONE = SMCCC_CONDUIT_NONE;
constexpr auto SMC = SMCCC_CONDUIT_SMC;
constexpr auto HVC = SMCCC_CONDUIT_HVC;
constexpr long NOT_SUPPORTED = SMCCC_RET_NOT_SUPPORTED;

const struct arm64_cpu_capabilities *errata_entry(u16 cap)
{
	return cpu_hwcaps_ptrs[cap];
}

const char *report(ssize_t (*show)(struct device *, struct device_attribute *, char *))
{
	static char buf[128];
	ssize_t n = show(nullptr, nullptr, buf);
	return n == static_cast<ssize_t>(strlen(buf)) ? buf : "(length mismatch)";
}

/* ---------------------------------------------------------- Spectre v2 */

enum callback_kind { CB_NONE, CB_SMC, CB_HVC, CB_LINK_STACK };

struct v2_case {
	const char *what;
	u32 midr;
	u64 csv2;
	enum arm_smccc_conduit conduit;
	long wa1;
	bool nospectre_v2;
	bool mitigations_off;
	bool match;
	bool safe;
	bool enab;
	callback_kind cb;
	const char *message;
	const char *report;
};

constexpr const char *V2_OFF = "spectrev2 mitigation disabled by command line option\n";
constexpr const char *V2_MISSING = "ARM_SMCCC_ARCH_WORKAROUND_1 missing from firmware\n";
constexpr const char *V2_HARDENED = "Mitigation: Branch predictor hardening\n";

constexpr v2_case v2_cases[] = {
	{ "CSV2 set", A76, 1, SMC, 0, false, false, false, true, true, CB_NONE, nullptr, "Not affected\n" },
	{ "listed safe", A53, 0, SMC, 0, false, false, false, true, true, CB_NONE, nullptr, "Not affected\n" },
	{ "firmware: unaffected", A57, 0, HVC, 1, false, false, false, true, true, CB_NONE, nullptr, "Not affected\n" },
	{ "firmware by HVC", A57, 0, HVC, 0, false, false, true, false, true, CB_HVC, nullptr, V2_HARDENED },
	{ "firmware by SMC", A57, 0, SMC, 0, false, false, true, false, true, CB_SMC, nullptr, V2_HARDENED },
	{ "Falkor", FALKOR, 0, HVC, 0, false, false, true, false, true, CB_LINK_STACK, nullptr, V2_HARDENED },
	{ "no conduit", A57, 0, NONE, 0, false, false, false, false, false, CB_NONE, V2_MISSING, "Vulnerable\n" },
	{ "no workaround", A57, 0, HVC, NOT_SUPPORTED, false, false, false, false, false, CB_NONE, V2_MISSING, "Vulnerable\n" },
	{ "nospectre_v2", A57, 0, HVC, 0, true, false, false, false, false, CB_HVC, V2_OFF, "Vulnerable\n" },
	{ "mitigations=off", A57, 0, SMC, 0, false, true, false, false, false, CB_SMC, V2_OFF, "Vulnerable\n" },
};

} // namespace

KTEST_TABLE(spectre, v2_branch_predictor_hardening, v2_cases, c)
{
	mitigation_state_saver state;
	const struct arm64_cpu_capabilities *entry = errata_entry(ARM64_WORKAROUND_BP_HARDENING);
	ASSERT_TRUE(entry);

	struct cpuinfo_arm64 cpu = cpu_model(c.midr);
	cpu.reg_id_aa64pfr0 = with_field(cpu.reg_id_aa64pfr0, ID_AA64PFR0_EL1_CSV2_SHIFT, c.csv2);
	local_cpu_as as(&cpu);
	state.use_firmware(c.conduit);
	state.fw.wa1 = c.wa1;
	__nospectre_v2 = c.nospectre_v2;
	if (c.mitigations_off)
		cpu_mitigations = CPU_MITIGATIONS_OFF;

	ktest_capture_start();
	EXPECT_EQ(entry->matches(entry, CAP_SCOPE_LOCAL), c.match);
	// A second CPU of the same kind decides the same, without a second message.
	EXPECT_EQ(entry->matches(entry, CAP_SCOPE_LOCAL), c.match);
	ktest_capture_stop();

	EXPECT_EQ(__spectrev2_safe, c.safe);
	EXPECT_EQ(__hardenbp_enab, c.enab);
	if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
	else
		EXPECT_EQ(ktest_capture_len(), 0u);
	EXPECT_STREQ(report(cpu_show_spectre_v2), c.report);

	// The callback is known by what it does: the firmware call and its conduit.
	void (*fn)(void) = this_cpu_ptr(&bp_hardening_data)->fn;
	EXPECT_EQ(fn != nullptr, c.cb != CB_NONE);
	if (!fn)
		return;
	state.fw.nr_calls = 0;
	fn();
	EXPECT_EQ(state.fw.count(ARM_SMCCC_ARCH_WORKAROUND_1), c.cb == CB_LINK_STACK ? 0u : 1u);
	if (state.fw.nr_calls)
		EXPECT_EQ(state.fw.calls[0].conduit, c.cb == CB_SMC ? SMC : HVC);
}

/* The enable step of a late CPU is the detection again: it installs that CPU's callback. */
KTEST(spectre, v2_enable_installs_the_callback)
{
	mitigation_state_saver state;
	const struct arm64_cpu_capabilities *entry = errata_entry(ARM64_WORKAROUND_BP_HARDENING);
	ASSERT_TRUE(entry);
	struct cpuinfo_arm64 cpu = cpu_model(A57);
	local_cpu_as as(&cpu);
	state.use_firmware(SMC);
	state.fw.wa1 = 0;

	entry->cpu_enable(entry);
	EXPECT_TRUE(this_cpu_ptr(&bp_hardening_data)->fn != nullptr);
	EXPECT_EQ(get_spectre_v2_workaround_state(), ARM64_BP_HARDEN_WA_NEEDED);
}

/* ------------------------------------------------ speculative store bypass */

namespace {

struct ssbd_case {
	const char *what;
	u32 midr;
	bool ssbs;
	enum arm_smccc_conduit conduit;
	long wa2;
	int state;
	bool mitigations_off;
	bool required;
	int state_after;
	bool ssb_safe;
	unsigned long callback_required;
	unsigned int wa2_on, wa2_off;	// firmware calls switching the mitigation
	const char *message;
	const char *report;
};

constexpr const char *SSBD_MITIGATED = "Mitigation: Speculative Store Bypass disabled via prctl\n";
constexpr const char *SSBD_NOT_REQUIRED = "Speculative Store Bypass Disable mitigation not required\n";
constexpr const char *SSBD_OFF = "Speculative Store Bypass Disable disabled from command-line\n";
constexpr const char *SSBD_ON = "Speculative Store Bypass Disable forced from command-line\n";
constexpr int K = ARM64_SSBD_KERNEL;

constexpr ssbd_case ssbd_cases[] = {
	{ "no conduit", A57, false, NONE, 0, K, false, false, ARM64_SSBD_UNKNOWN, false, 0, 0, 0, nullptr, "Vulnerable\n" },
	{ "no conduit, safe model", A53, false, NONE, 0, K, false, false, ARM64_SSBD_UNKNOWN, true, 0, 0, 0, nullptr, "Not affected\n" },
	{ "firmware: not required", A57, false, HVC, SMCCC_RET_NOT_REQUIRED, K, false, false, ARM64_SSBD_MITIGATED, true, 0, 0, 0, SSBD_NOT_REQUIRED, "Not affected\n" },
	{ "dynamic", A57, false, SMC, 0, K, false, true, K, false, 1, 1, 0, nullptr, SSBD_MITIGATED },
	{ "not needed here", A57, false, SMC, 1, K, false, false, K, true, 0, 0, 0, nullptr, "Not affected\n" },
	{ "force-off", A57, false, SMC, 0, ARM64_SSBD_FORCE_DISABLE, false, false, ARM64_SSBD_FORCE_DISABLE, false, 0, 0, 1, SSBD_OFF, "Vulnerable\n" },
	{ "force-on", A57, false, HVC, 0, ARM64_SSBD_FORCE_ENABLE, false, true, ARM64_SSBD_FORCE_ENABLE, false, 0, 1, 0, SSBD_ON, SSBD_MITIGATED },
	{ "mitigations=off", A57, false, SMC, 0, K, true, false, ARM64_SSBD_FORCE_DISABLE, false, 0, 0, 1, SSBD_OFF, "Vulnerable\n" },
	{ "SSBS", A76, true, SMC, 0, K, false, false, K, false, 0, 0, 0, nullptr, SSBD_MITIGATED },
	{ "SSBS, safe model", A55, true, SMC, 0, K, false, false, K, true, 0, 0, 0, nullptr, "Not affected\n" },
};

} // namespace

KTEST_TABLE(spectre, ssbd_detection, ssbd_cases, c)
{
	mitigation_state_saver state;
	const struct arm64_cpu_capabilities *entry = errata_entry(ARM64_WORKAROUND_SSBD);
	ASSERT_TRUE(entry);

	struct cpuinfo_arm64 cpu = cpu_model(c.midr);
	cpu.reg_id_aa64pfr1 = with_field(cpu.reg_id_aa64pfr1, ID_AA64PFR1_EL1_SSBS_SHIFT, c.ssbs);
	local_cpu_as as(&cpu);
	state.use_firmware(c.conduit);
	state.fw.wa2 = c.wa2;
	ssbd_state = c.state;
	if (c.mitigations_off)
		cpu_mitigations = CPU_MITIGATIONS_OFF;

	ktest_capture_start();
	EXPECT_EQ(entry->matches(entry, CAP_SCOPE_LOCAL), c.required);
	ktest_capture_stop();

	EXPECT_EQ(ssbd_state, c.state_after);
	EXPECT_EQ(__ssb_safe, c.ssb_safe);
	EXPECT_EQ(__this_cpu_read(arm64_ssbd_callback_required), c.callback_required);
	EXPECT_EQ(state.fw.count(ARM_SMCCC_ARCH_WORKAROUND_2, 1), c.wa2_on);
	EXPECT_EQ(state.fw.count(ARM_SMCCC_ARCH_WORKAROUND_2, 0), c.wa2_off);
	if (c.ssbs)
		EXPECT_EQ(state.fw.nr_calls, 0u);
	if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
	else
		EXPECT_EQ(ktest_capture_len(), 0u);
	EXPECT_STREQ(report(cpu_show_spec_store_bypass), c.report);
}

/* The firmware switch of a CPU without SSBS goes through the conduit, on or off. */
KTEST(spectre, ssbd_switch_uses_the_conduit)
{
	mitigation_state_saver state;
	struct cpuinfo_arm64 cpu = cpu_model(A57);
	local_cpu_as as(&cpu);

	state.use_firmware(HVC);
	arm64_set_ssbd_mitigation(true);
	state.use_firmware(SMC);
	arm64_set_ssbd_mitigation(false);

	ASSERT_EQ(state.fw.nr_calls, 2u);
	EXPECT_EQ(state.fw.calls[0].conduit, HVC);
	EXPECT_EQ(state.fw.calls[0].fn, static_cast<unsigned long>(ARM_SMCCC_ARCH_WORKAROUND_2));
	EXPECT_EQ(state.fw.calls[0].a1, 1UL);
	EXPECT_EQ(state.fw.calls[1].conduit, SMC);
	EXPECT_EQ(state.fw.calls[1].a1, 0UL);
}

namespace {

struct option_case {
	const char *line;
	int ssbd;		// after, from ARM64_SSBD_UNKNOWN
	bool nospectre_v2;
	bool malformed;
};

constexpr option_case option_cases[] = {
	{ "ssbd=force-on", ARM64_SSBD_FORCE_ENABLE, false, false },
	{ "ssbd=force-off", ARM64_SSBD_FORCE_DISABLE, false, false },
	{ "ssbd=kernel", ARM64_SSBD_KERNEL, false, false },
	{ "ssbd=kernel-and-more", ARM64_SSBD_KERNEL, false, false },	// by prefix
	{ "ssbd=force", ARM64_SSBD_UNKNOWN, false, true },
	{ "ssbd=off", ARM64_SSBD_UNKNOWN, false, true },
	{ "ssbd=", ARM64_SSBD_UNKNOWN, false, true },
	{ "ssbd", ARM64_SSBD_UNKNOWN, false, true },
	{ "nospectre_v2", ARM64_SSBD_UNKNOWN, true, false },
};

} // namespace

KTEST_TABLE(spectre, early_options, option_cases, c)
{
	mitigation_state_saver state;
	char line[48];

	strscpy(line, c.line, sizeof(line));
	ssbd_state = ARM64_SSBD_UNKNOWN;
	ktest_capture_start();
	parse_early_options(line);
	ktest_capture_stop();

	EXPECT_EQ(ssbd_state, c.ssbd);
	EXPECT_EQ(__nospectre_v2, c.nospectre_v2);
	EXPECT_EQ(ktest_capture_count("Malformed early option"), c.malformed ? 1 : 0);
}

/* ------------------------------------------------------------ Spectre-BHB */

namespace {

struct bhb_case {
	const char *what;
	u32 midr;
	u64 csv2, clrbhb, ecbhb;
	enum arm_smccc_conduit conduit;
	long wa3;
	bool v2_vulnerable;
	bool mitigations_off;
	bool affected;
	enum mitigation_state state;
	int slot;		// vectors chosen, -1: left alone
	bool fn_cleared;
	u8 max_k;
};

constexpr auto MIT = SPECTRE_MITIGATED, VULN = SPECTRE_VULNERABLE, UNAFF = SPECTRE_UNAFFECTED;

constexpr bhb_case bhb_cases[] = {
	{ "A76 loop", A76, 0, 0, 0, NONE, 0, false, false, true, MIT, 0, false, 24 },
	{ "A57 loop", A57, 0, 0, 0, NONE, 0, false, false, true, MIT, 0, false, 8 },
	{ "AmpereOne loop", AMPERE1, 0, 0, 0, NONE, 0, false, false, true, MIT, 0, false, 11 },
	{ "A78 loop", A78, 0, 0, 0, NONE, 0, false, false, true, MIT, 0, false, 32 },
	{ "CSV2 3", A76, 3, 0, 0, SMC, 0, false, false, false, UNAFF, -1, false, 0 },
	{ "A55", A55, 0, 0, 0, NONE, 0, false, false, false, UNAFF, -1, false, 0 },
	{ "CLRBHB", A76, 2, 1, 0, NONE, 0, false, false, true, MIT, 2, false, 0 },
	{ "ECBHB", A76, 0, 0, 1, NONE, 0, false, false, true, MIT, -1, false, 24 },
	{ "A73 firmware", A73, 0, 0, 0, SMC, 0, false, false, true, MIT, 1, true, 0 },
	{ "A73 no firmware", A73, 0, 0, 0, NONE, 0, false, false, true, VULN, -1, false, 0 },
	{ "firmware says affected", UNLISTED, 0, 0, 0, HVC, 0, false, false, true, MIT, 1, true, 0 },
	{ "firmware says unaffected", UNLISTED, 0, 0, 0, HVC, 1, false, false, false, UNAFF, -1, false, 0 },
	{ "Spectre v2 open", A76, 0, 0, 0, NONE, 0, true, false, true, VULN, -1, false, 24 },
	{ "mitigations=off", A76, 0, 0, 0, NONE, 0, false, true, true, VULN, -1, false, 24 },
};

void marker_callback(void)
{
}

/* The vector base this CPU uses, per its record and VBAR_EL1 (which agree). */
const char *current_vectors(struct ktest *t)
{
	const char *v = __this_cpu_read(this_cpu_vector);
	EXPECT_EQ(read_sysreg(vbar_el1), reinterpret_cast<u64>(v));
	return v;
}

/* This CPU as the snapshot: detection, then the enable step. */
bool bring_up(const struct cpuinfo_arm64 *cpu)
{
	const struct arm64_cpu_capabilities *entry = errata_entry(ARM64_WORKAROUND_SPECTRE_BHB);
	local_cpu_as as(cpu);
	bool affected = entry->matches(entry, CAP_SCOPE_LOCAL);

	entry->cpu_enable(entry);
	return affected;
}

} // namespace

KTEST_TABLE(spectre, bhb_detection_and_vectors, bhb_cases, c)
{
	mitigation_state_saver state;
	ASSERT_TRUE(errata_entry(ARM64_WORKAROUND_SPECTRE_BHB));

	struct cpuinfo_arm64 cpu = cpu_model(c.midr);
	cpu.reg_id_aa64pfr0 = with_field(cpu.reg_id_aa64pfr0, ID_AA64PFR0_EL1_CSV2_SHIFT, c.csv2);
	cpu.reg_id_aa64isar2 = with_field(0, ID_AA64ISAR2_EL1_CLRBHB_SHIFT, c.clrbhb);
	cpu.reg_id_aa64mmfr1 = with_field(0, 60, c.ecbhb);
	state.use_firmware(c.conduit);
	state.fw.wa3 = c.wa3;
	if (c.v2_vulnerable)
		__spectrev2_safe = __hardenbp_enab = false;
	if (c.mitigations_off)
		cpu_mitigations = CPU_MITIGATIONS_OFF;
	this_cpu_ptr(&bp_hardening_data)->fn = marker_callback;
	const char *before = current_vectors(t);

	ktest_capture_start();
	EXPECT_EQ(bring_up(&cpu), c.affected);
	ktest_capture_stop();

	EXPECT_EQ(arm64_get_spectre_bhb_state(), c.state);
	EXPECT_EQ(max_bhb_k, c.max_k);
	const char *after = current_vectors(t);
	if (c.slot < 0)
		EXPECT_TRUE(after == before);
	else
		EXPECT_TRUE(after == __bp_harden_el1_vectors + c.slot * 2048);
	EXPECT_EQ(this_cpu_ptr(&bp_hardening_data)->fn == nullptr, c.fn_cleared);
	EXPECT_EQ(ktest_capture_count("spectre-bhb mitigation disabled by command line option\n"),
		  c.mitigations_off ? 1 : 0);
}

/* Cortex-A76 and A55 together: the A76s loop 24 times, the A55s are left alone. */
KTEST(spectre, bhb_mixed_system)
{
	mitigation_state_saver state;
	struct cpuinfo_arm64 big = cpu_model(A76), little = cpu_model(A55);
	const char *boot_vectors = current_vectors(t);

	EXPECT_TRUE(bring_up(&big));
	EXPECT_TRUE(current_vectors(t) == __bp_harden_el1_vectors + EL1_VECTOR_BHB_LOOP * 2048);

	write_sysreg(reinterpret_cast<u64>(boot_vectors), vbar_el1);
	isb();
	__this_cpu_write(this_cpu_vector, boot_vectors);
	EXPECT_FALSE(bring_up(&little));
	EXPECT_TRUE(current_vectors(t) == boot_vectors);

	EXPECT_EQ(max_bhb_k, 24);
	EXPECT_EQ(arm64_get_spectre_bhb_state(), SPECTRE_MITIGATED);
}

/* The system state is the worst CPU's: a mitigated CPU after a vulnerable one changes nothing. */
KTEST(spectre, bhb_state_is_only_raised)
{
	mitigation_state_saver state;
	struct cpuinfo_arm64 loop = cpu_model(A76), no_fw = cpu_model(A73);

	bring_up(&loop);
	EXPECT_EQ(arm64_get_spectre_bhb_state(), SPECTRE_MITIGATED);
	bring_up(&no_fw);
	EXPECT_EQ(arm64_get_spectre_bhb_state(), SPECTRE_VULNERABLE);
	bring_up(&loop);
	EXPECT_EQ(arm64_get_spectre_bhb_state(), SPECTRE_VULNERABLE);
}

/* ----------------------------------------------------------------- reports */

namespace {

struct v2_report_case {
	bool safe, enab;
	enum mitigation_state bhb;
	const char *text;
};

constexpr v2_report_case v2_report_cases[] = {
	{ true, true, UNAFF, "Not affected\n" },
	{ false, true, UNAFF, "Mitigation: Branch predictor hardening\n" },
	{ false, false, UNAFF, "Vulnerable\n" },
	{ true, true, MIT, "Mitigation: CSV2, BHB\n" },
	{ false, true, MIT, "Mitigation: Branch predictor hardening, BHB\n" },
	{ true, true, VULN, "Mitigation: CSV2, but not BHB\n" },
	{ false, true, VULN, "Mitigation: Branch predictor hardening, but not BHB\n" },
	{ false, false, VULN, "Vulnerable\n" },
	{ false, false, MIT, "Vulnerable\n" },
};

struct ssb_report_case {
	bool safe;
	int state;
	const char *text;
};

constexpr ssb_report_case ssb_report_cases[] = {
	{ true, ARM64_SSBD_UNKNOWN, "Not affected\n" },
	{ false, ARM64_SSBD_KERNEL, "Mitigation: Speculative Store Bypass disabled via prctl\n" },
	{ false, ARM64_SSBD_FORCE_ENABLE, "Mitigation: Speculative Store Bypass disabled via prctl\n" },
	{ false, ARM64_SSBD_FORCE_DISABLE, "Vulnerable\n" },
	{ false, ARM64_SSBD_UNKNOWN, "Vulnerable\n" },
	{ false, ARM64_SSBD_MITIGATED, "Vulnerable\n" },
};

} // namespace

KTEST_TABLE(spectre, v2_report, v2_report_cases, c)
{
	mitigation_state_saver state;

	__spectrev2_safe = c.safe;
	__hardenbp_enab = c.enab;
	spectre_bhb_state = c.bhb;
	EXPECT_STREQ(report(cpu_show_spectre_v2), c.text);
}

KTEST_TABLE(spectre, spec_store_bypass_report, ssb_report_cases, c)
{
	mitigation_state_saver state;

	__ssb_safe = c.safe;
	ssbd_state = c.state;
	EXPECT_STREQ(report(cpu_show_spec_store_bypass), c.text);
}

/* Enabling unprivileged BPF warns only where BHB is mitigated and v2 is safe. */
KTEST(spectre, unprivileged_bpf_warning)
{
	mitigation_state_saver state;
	constexpr const char *warning =
		"WARNING: Unprivileged eBPF is enabled, data leaks possible via Spectre v2 BHB attacks!\n";

	spectre_bhb_state = SPECTRE_MITIGATED;
	ktest_capture_start();
	unpriv_ebpf_notify(0);
	unpriv_ebpf_notify(1);	// being disabled
	__spectrev2_safe = false;
	unpriv_ebpf_notify(0);
	__spectrev2_safe = true;
	spectre_bhb_state = SPECTRE_VULNERABLE;
	unpriv_ebpf_notify(0);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count(warning), 1);
}

/* --------------------------------------------------------- patch callbacks */

namespace {

constexpr u32 NOP = 0xd503201f;
constexpr u32 B_FORWARD = 0x14000008;
constexpr u32 MOVZ_X30_32 = 0xd280041e, MOVZ_X30_24 = 0xd280031e;
constexpr u32 MOVZ_X5_32 = 0xd2800405, MOVZ_X5_11 = 0xd2800165;

struct patch_case {
	const char *what;
	void (*cb)(struct alt_instr *, u32 *, u32 *, int);
	enum arm_smccc_conduit conduit;
	int ssbd;
	u8 max_k;
	u32 orig, expect;
};

constexpr patch_case patch_cases[] = {
	{ "conduit SMC", arm64_update_smccc_conduit, SMC, ARM64_SSBD_KERNEL, 0, NOP, 0xd4000003 },
	{ "conduit HVC", arm64_update_smccc_conduit, HVC, ARM64_SSBD_KERNEL, 0, NOP, 0xd4000002 },
	{ "no conduit", arm64_update_smccc_conduit, NONE, ARM64_SSBD_KERNEL, 0, NOP, NOP },
	{ "WA2 dynamic", arm64_enable_wa2_handling, NONE, ARM64_SSBD_KERNEL, 0, B_FORWARD, NOP },
	{ "WA2 forced on", arm64_enable_wa2_handling, NONE, ARM64_SSBD_FORCE_ENABLE, 0, B_FORWARD, B_FORWARD },
	{ "WA2 unknown", arm64_enable_wa2_handling, NONE, ARM64_SSBD_UNKNOWN, 0, B_FORWARD, B_FORWARD },
	{ "loop 24 in x30", spectre_bhb_patch_loop_iter, NONE, ARM64_SSBD_KERNEL, 24, MOVZ_X30_32, MOVZ_X30_24 },
	{ "loop 11 in x5", spectre_bhb_patch_loop_iter, NONE, ARM64_SSBD_KERNEL, 11, MOVZ_X5_32, MOVZ_X5_11 },
	// No CPU loops: a count of 0 would spin for 2^64 rounds if the table ran.
	{ "loop unused", spectre_bhb_patch_loop_iter, NONE, ARM64_SSBD_KERNEL, 0, MOVZ_X30_32, MOVZ_X30_32 },
};

} // namespace

KTEST_TABLE(spectre, patch_callbacks, patch_cases, c)
{
	mitigation_state_saver state;
	u32 orig = c.orig, upd = c.orig;

	state.use_firmware(c.conduit);
	ssbd_state = c.ssbd;
	max_bhb_k = c.max_k;
	c.cb(nullptr, &orig, &upd, 1);
	EXPECT_EQ(upd, c.expect);
	EXPECT_EQ(orig, c.orig);
}

/* ------------------------------------------------------ entry-code sites */

namespace {

unsigned long addr_of(const void *p)
{
	return reinterpret_cast<unsigned long>(p);
}

/*
 * The sites of a capability, or of a callback, in the vectors, the stubs
 * and the hardened tables.
 */
int entry_sites_of(u16 cap, alternative_cb_t cb, u32 **sites, int max)
{
	unsigned long start = addr_of(vectors);
	unsigned long end = addr_of(__bp_harden_el1_vectors) + (EL1_VECTOR_BHB_CLEAR_INSN + 1) * 2048;
	int n = 0;

	for (const struct alt_instr *alt = __alt_instructions; alt < __alt_instructions_end; alt++) {
		u32 *site = alt_test_orig(alt);
		if (alt->cpufeature != cap || addr_of(site) < start || addr_of(site) >= end ||
		    (cb && alt_test_repl(alt) != addr_of(reinterpret_cast<void *>(cb))))
			continue;
		if (n < max)
			sites[n] = site;
		n++;
	}
	return n;
}

bool is_one_of(const u32 *p, u32 *const *set, int n)
{
	for (int i = 0; i < n; i++)
		if (set[i] == p)
			return true;
	return false;
}

} // namespace

/*
 * After boot the entry code's mitigation sites hold what the system
 * needs: the store-bypass firmware step is reachable only when it follows
 * each task's choice (otherwise a branch lands just past the firmware
 * call), the firmware call uses the conduit, and the branch-history loop
 * counts the largest count any CPU needs. There is a store-bypass step in
 * each of the eight user-mode entry stubs and one on the way out, and a
 * loop or a firmware call in each user-mode slot of their tables.
 */
KTEST(spectre, entry_sites_hold_the_boot_decisions)
{
	constexpr int NR_SSBD = 9, NR_BHB_FW = 8, NR_BHB_LOOP = 8;
	u32 *wa2[NR_SSBD], *conduit[NR_SSBD + NR_BHB_FW], *loop[NR_BHB_LOOP];
	unsigned long long want;

	ASSERT_EQ(entry_sites_of(ARM64_CB_PATCH, arm64_enable_wa2_handling, wa2, NR_SSBD), NR_SSBD);
	ASSERT_EQ(entry_sites_of(ARM64_CB_PATCH, arm64_update_smccc_conduit, conduit, NR_SSBD + NR_BHB_FW),
		  NR_SSBD + NR_BHB_FW);
	ASSERT_EQ(entry_sites_of(ARM64_CB_PATCH, spectre_bhb_patch_loop_iter, loop, NR_BHB_LOOP),
		  NR_BHB_LOOP);

	bool ssbd_call = ssbd_state == ARM64_SSBD_KERNEL;
	if (ktest_param_ull("ktest.expect.ssbd_call", &want))
		EXPECT_EQ(ssbd_call, want != 0);
	for (u32 *site : wa2) {
		if (ssbd_call) {
			EXPECT_EQ(*site, aarch64_insn_gen_nop());
			continue;
		}
		if (!EXPECT_EQ(*site & 0xfc000000, 0x14000000u))	// B
			continue;
		u32 *target = site + aarch64_get_branch_offset(*site) / 4;
		EXPECT_TRUE(target > site && is_one_of(target - 1, conduit, NR_SSBD + NR_BHB_FW));
	}

	u32 call = aarch64_insn_gen_nop();
	if (arm_smccc_1_1_get_conduit() == SMCCC_CONDUIT_SMC)
		call = 0xd4000003;
	else if (arm_smccc_1_1_get_conduit() == SMCCC_CONDUIT_HVC)
		call = 0xd4000002;
	for (u32 *site : conduit)
		EXPECT_EQ(*site, call);

	u8 k = max_bhb_k ? max_bhb_k : 32;
	if (ktest_param_ull("ktest.expect.bhb_loop", &want))
		EXPECT_EQ(static_cast<unsigned long long>(k), want);
	for (u32 *site : loop)
		EXPECT_EQ(*site, aarch64_insn_gen_movewide(AARCH64_INSN_REG_30, k, 0, AARCH64_INSN_VARIANT_64BIT,
							   AARCH64_INSN_MOVEWIDE_ZERO));
}

/*
 * The barriers around ERET: after each of the two returns, SB where the
 * CPU has it (else DSB NSH; ISB); before the return to the kernel, DMB SY
 * on CPUs with erratum 1508412 (else a NOP).
 */
KTEST(spectre, entry_return_barriers)
{
	constexpr u32 SB = 0xd50330ff, DSB_NSH = 0xd503379f, ISB = 0xd5033fdf, DMB_SY = 0xd5033fbf;
	u32 *sb[2], *dmb[1];

	ASSERT_EQ(entry_sites_of(ARM64_FEAT_SB, nullptr, sb, 2), 2);
	ASSERT_EQ(entry_sites_of(ARM64_WORKAROUND_1508412, nullptr, dmb, 1), 1);
	bool has_sb = cpus_have_cap(ARM64_FEAT_SB);
	for (u32 *site : sb) {
		EXPECT_EQ(site[-1], 0xd69f03e0u);	// right after ERET
		EXPECT_EQ(site[0], has_sb ? SB : DSB_NSH);
		EXPECT_EQ(site[1], has_sb ? aarch64_insn_gen_nop() : ISB);
	}
	EXPECT_EQ(dmb[0][1], 0xd69f03e0u);
	EXPECT_EQ(dmb[0][0], cpus_have_cap(ARM64_WORKAROUND_1508412) ? DMB_SY : aarch64_insn_gen_nop());
}

/* ------------------------------------------------------ per-task control */

namespace {

struct prctl_case {
	const char *what;
	int state;
	unsigned long which, ctrl;
	int set, get;
};

constexpr int NODEV = -ENODEV, PERM = -EPERM;

constexpr prctl_case prctl_cases[] = {
	{ "no firmware", ARM64_SSBD_UNKNOWN, PR_SPEC_STORE_BYPASS, PR_SPEC_DISABLE, NODEV, NODEV },
	{ "force-off refuses disable", ARM64_SSBD_FORCE_DISABLE, PR_SPEC_STORE_BYPASS, PR_SPEC_DISABLE, PERM, PR_SPEC_ENABLE },
	{ "force-off refuses force", ARM64_SSBD_FORCE_DISABLE, PR_SPEC_STORE_BYPASS, PR_SPEC_FORCE_DISABLE, PERM, PR_SPEC_ENABLE },
	{ "force-on refuses enable", ARM64_SSBD_FORCE_ENABLE, PR_SPEC_STORE_BYPASS, PR_SPEC_ENABLE, PERM, PR_SPEC_DISABLE },
	{ "mitigated refuses enable", ARM64_SSBD_MITIGATED, PR_SPEC_STORE_BYPASS, PR_SPEC_ENABLE, PERM, PR_SPEC_NOT_AFFECTED },
	{ "mitigated: disable is moot", ARM64_SSBD_MITIGATED, PR_SPEC_STORE_BYPASS, PR_SPEC_DISABLE, 0, PR_SPEC_NOT_AFFECTED },
	{ "mitigated: force is moot", ARM64_SSBD_MITIGATED, PR_SPEC_STORE_BYPASS, PR_SPEC_FORCE_DISABLE, 0, PR_SPEC_NOT_AFFECTED },
	{ "unknown value", ARM64_SSBD_KERNEL, PR_SPEC_STORE_BYPASS, 16, -ERANGE, PR_SPEC_PRCTL | PR_SPEC_ENABLE },
	{ "other speculation", ARM64_SSBD_FORCE_ENABLE, PR_SPEC_INDIRECT_BRANCH, PR_SPEC_ENABLE, NODEV, NODEV },
};

} // namespace

KTEST_TABLE(spectre, ssb_prctl, prctl_cases, c)
{
	mitigation_state_saver state;
	struct task_struct task = {};

	ssbd_state = c.state;
	EXPECT_EQ(arch_prctl_spec_ctrl_set(&task, c.which, c.ctrl), c.set);
	EXPECT_EQ(arch_prctl_spec_ctrl_get(&task, c.which), c.get);
	EXPECT_FALSE(test_tsk_thread_flag(&task, TF_SSBD));
}

/* In the dynamic state each task chooses, and a forced choice cannot be taken back. */
KTEST(spectre, ssb_prctl_per_task_choice)
{
	mitigation_state_saver state;
	ssbd_state = ARM64_SSBD_KERNEL;
	void *stack = kzalloc(THREAD_SIZE, GFP_KERNEL);
	ASSERT_TRUE(stack != nullptr);
	struct task_struct task = {};
	task.stack = stack;
	struct pt_regs *regs = task_pt_regs(&task);
	regs->pstate = PSR_SSBS_BIT;

	EXPECT_EQ(arch_prctl_spec_ctrl_set(&task, PR_SPEC_STORE_BYPASS, PR_SPEC_DISABLE), 0);
	EXPECT_EQ(arch_prctl_spec_ctrl_get(&task, PR_SPEC_STORE_BYPASS), static_cast<int>(PR_SPEC_PRCTL | PR_SPEC_DISABLE));
	EXPECT_TRUE(test_tsk_thread_flag(&task, TF_SSBD));
	EXPECT_EQ(regs->pstate & PSR_SSBS_BIT, 0UL);

	EXPECT_EQ(arch_prctl_spec_ctrl_set(&task, PR_SPEC_STORE_BYPASS, PR_SPEC_ENABLE), 0);
	EXPECT_EQ(arch_prctl_spec_ctrl_get(&task, PR_SPEC_STORE_BYPASS), static_cast<int>(PR_SPEC_PRCTL | PR_SPEC_ENABLE));
	EXPECT_FALSE(test_tsk_thread_flag(&task, TF_SSBD));
	EXPECT_NE(regs->pstate & PSR_SSBS_BIT, 0UL);

	EXPECT_EQ(arch_prctl_spec_ctrl_set(&task, PR_SPEC_STORE_BYPASS, PR_SPEC_FORCE_DISABLE), 0);
	EXPECT_EQ(arch_prctl_spec_ctrl_get(&task, PR_SPEC_STORE_BYPASS), static_cast<int>(PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE));
	EXPECT_EQ(arch_prctl_spec_ctrl_set(&task, PR_SPEC_STORE_BYPASS, PR_SPEC_ENABLE), -EPERM);
	EXPECT_TRUE(test_tsk_thread_flag(&task, TF_SSBD));
	kfree(stack);
}

/* "ssbd=force-off" on the command line: no task can turn the mitigation on. */
KTEST(spectre, ssb_prctl_after_force_off_at_boot)
{
	unsigned long long force_off;
	if (!ktest_param_ull("ktest.expect.ssbd_force_off", &force_off) || !force_off) {
		ktest_skip(t, "not booted with ssbd=force-off");
		return;
	}
	EXPECT_EQ(ssbd_state, ARM64_SSBD_FORCE_DISABLE);
	EXPECT_EQ(arch_prctl_spec_ctrl_set(current, PR_SPEC_STORE_BYPASS, PR_SPEC_DISABLE), -EPERM);
	EXPECT_EQ(arch_prctl_spec_ctrl_set(current, PR_SPEC_STORE_BYPASS, PR_SPEC_FORCE_DISABLE), -EPERM);
	EXPECT_EQ(arch_prctl_spec_ctrl_get(current, PR_SPEC_STORE_BYPASS), static_cast<int>(PR_SPEC_ENABLE));
	EXPECT_FALSE(test_tsk_thread_flag(current, TF_SSBD));
}
