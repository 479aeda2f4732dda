/*
 * The PSCI and SMCCC clients against a fake firmware: every SMC or HVC is
 * answered from a table by function id (NOT_SUPPORTED otherwise) and
 * recorded with its conduit, so probing, conduit choice, error
 * translation, reset, suspend and the SoC identity can be checked without
 * touching the real firmware.
 */
#include <asm/setup.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ktest_dtb.h>
#include <tovek/reboot.h>
#include <tovek/string.h>
#include "../../../of/tests/of_test_tree.h"
#include "../../smccc/smccc_internal.h"
#include "../psci_internal.h"

KTEST_DTB(psci_v02);
KTEST_DTB(psci_v10);
KTEST_DTB(psci_v10_smc);
KTEST_DTB(psci_v10_no_method);
KTEST_DTB(psci_v10_bad_method);
KTEST_DTB(psci_v10_disabled);
KTEST_DTB(psci_none);
KTEST_DTB(psci_v01_cpu_on);

namespace {

#define DTB(name) { __dtb_##name##_begin, __dtb_##name##_end }

struct dtb_ref {
	const unsigned char *begin, *end;
	struct ktest_dtb get() const { return { begin, static_cast<size_t>(end - begin) }; }
};

constexpr unsigned long ANY = ~0UL;
constexpr unsigned long NOT_SUPPORTED = static_cast<unsigned long>(-1L);

/* An answer to function fn (and first argument a1, unless ANY). */
struct fw_answer {
	unsigned long fn;
	unsigned long a1;
	long ret;
};

struct fw_call {
	enum arm_smccc_conduit conduit;
	unsigned long fn, a1, a2, a3;
};

constexpr unsigned int MAX_ANSWERS = 16;
constexpr unsigned int MAX_CALLS = 32;

struct fake_state {
	fw_answer answers[MAX_ANSWERS];
	unsigned int nr_answers;
	fw_call calls[MAX_CALLS];
	unsigned int nr_calls;
};

fake_state fake;

void fake_firmware(enum arm_smccc_conduit conduit, const unsigned long args[8],
		   struct arm_smccc_res *res)
{
	if (fake.nr_calls < MAX_CALLS)
		fake.calls[fake.nr_calls] = { conduit, args[0], args[1], args[2], args[3] };
	fake.nr_calls++;
	res->a0 = NOT_SUPPORTED;
	for (unsigned int i = 0; i < fake.nr_answers; i++) {
		const fw_answer &a = fake.answers[i];
		if (a.fn == args[0] && (a.a1 == ANY || a.a1 == args[1])) {
			res->a0 = static_cast<unsigned long>(a.ret);
			break;
		}
	}
}

/* How often fn was called; the last such call in *last. */
unsigned int calls_to(unsigned long fn, fw_call *last = nullptr)
{
	unsigned int n = 0;
	for (unsigned int i = 0; i < fake.nr_calls && i < MAX_CALLS; i++) {
		if (fake.calls[i].fn == fn) {
			n++;
			if (last)
				*last = fake.calls[i];
		}
	}
	return n;
}

/*
 * The client's whole state set back to what it is before the boot probe,
 * with the fake firmware in place; everything is restored at scope end
 * (the boot probe's restart handler included).
 */
class psci_fixture {
public:
	explicit psci_fixture(const fw_answer *answers = nullptr, unsigned int n = 0)
		: ops_(psci_ops), conduit_(psci_conduit), invoke_(invoke_psci_fn),
		  ids_(psci_0_1_function_ids), feature_(psci_cpu_suspend_feature),
		  reset2_(psci_system_reset2_supported), resident_(resident_cpu),
		  smccc_version_(smccc_version), smccc_conduit_(smccc_conduit),
		  trng_(smccc_trng_available), power_off_(pm_power_off), suspend_ops_(suspend_ops),
		  mem_sleep_current_(mem_sleep_current), reboot_mode_(reboot_mode)
	{
		memcpy(mem_sleep_states_, mem_sleep_states, sizeof(mem_sleep_states_));
		memcpy(pm_states_, pm_states, sizeof(pm_states_));
		reset_registered_ = !unregister_restart_handler(&psci_sys_reset_nb);

		psci_ops = {};
		psci_conduit = SMCCC_CONDUIT_NONE;
		invoke_psci_fn = nullptr;
		psci_0_1_function_ids = {};
		psci_cpu_suspend_feature = 0;
		psci_system_reset2_supported = false;
		resident_cpu = -1;
		smccc_version = ARM_SMCCC_VERSION_1_0;
		smccc_conduit = SMCCC_CONDUIT_NONE;
		smccc_trng_available = false;
		pm_power_off = nullptr;
		suspend_ops = nullptr;
		reboot_mode = REBOOT_COLD;

		fake = {};
		for (unsigned int i = 0; i < n && i < MAX_ANSWERS; i++)
			fake.answers[fake.nr_answers++] = answers[i];
		smccc_fake_firmware = fake_firmware;
	}

	~psci_fixture()
	{
		smccc_fake_firmware = nullptr;
		unregister_restart_handler(&psci_sys_reset_nb);
		if (reset_registered_)
			register_restart_handler(&psci_sys_reset_nb);
		psci_ops = ops_;
		psci_conduit = conduit_;
		invoke_psci_fn = invoke_;
		psci_0_1_function_ids = ids_;
		psci_cpu_suspend_feature = feature_;
		psci_system_reset2_supported = reset2_;
		resident_cpu = resident_;
		smccc_version = smccc_version_;
		smccc_conduit = smccc_conduit_;
		smccc_trng_available = trng_;
		pm_power_off = power_off_;
		suspend_ops = suspend_ops_;
		memcpy(mem_sleep_states, mem_sleep_states_, sizeof(mem_sleep_states_));
		memcpy(pm_states, pm_states_, sizeof(pm_states_));
		mem_sleep_current = mem_sleep_current_;
		reboot_mode = reboot_mode_;
	}

	psci_fixture(const psci_fixture &) = delete;
	psci_fixture &operator=(const psci_fixture &) = delete;

	/* Adds or overrides answers after construction. */
	void answer(unsigned long fn, unsigned long a1, long ret)
	{
		for (unsigned int i = 0; i < fake.nr_answers; i++) {
			if (fake.answers[i].fn == fn && fake.answers[i].a1 == a1) {
				fake.answers[i].ret = ret;
				return;
			}
		}
		if (fake.nr_answers < MAX_ANSWERS)
			fake.answers[fake.nr_answers++] = { fn, a1, ret };
	}

	void forget_calls() { fake.nr_calls = 0; }

private:
	struct psci_operations ops_;
	enum arm_smccc_conduit conduit_;
	psci_fn *invoke_;
	struct psci_0_1_function_ids ids_;
	u32 feature_;
	bool reset2_;
	int resident_;
	u32 smccc_version_;
	enum arm_smccc_conduit smccc_conduit_;
	bool trng_;
	void (*power_off_)(void);
	const struct platform_suspend_ops *suspend_ops_;
	const char *mem_sleep_states_[PM_SUSPEND_MAX];
	const char *pm_states_[PM_SUSPEND_MAX];
	suspend_state_t mem_sleep_current_;
	enum reboot_mode reboot_mode_;
	bool reset_registered_;
};

bool no_ops_installed(void)
{
	const struct psci_operations none = {};
	return !memcmp(&psci_ops, &none, sizeof(none));
}

/* Probes from the device tree with its messages captured for ktest_capture_count. */
int captured_dt_init(void)
{
	ktest_capture_start();
	int ret = psci_dt_init();
	ktest_capture_stop();
	return ret;
}

/* PSCI 1.1 firmware with every optional feature and a multiprocessor Trusted OS. */
constexpr fw_answer full_firmware[] = {
	{ PSCI_0_2_FN_PSCI_VERSION, ANY, 0x10001 },
	{ PSCI_0_2_FN_MIGRATE_INFO_TYPE, ANY, PSCI_0_2_TOS_MP },
	{ PSCI_1_0_FN_PSCI_FEATURES, ARM_SMCCC_VERSION_FUNC_ID, 0 },
	{ ARM_SMCCC_VERSION_FUNC_ID, ANY, 0x10002 },
	{ PSCI_1_0_FN_PSCI_FEATURES, PSCI_0_2_FN64_CPU_SUSPEND, 3 },
	{ PSCI_1_0_FN_PSCI_FEATURES, PSCI_1_0_FN64_SYSTEM_SUSPEND, 0 },
	{ PSCI_1_0_FN_PSCI_FEATURES, PSCI_1_1_FN64_SYSTEM_RESET2, 0 },
	{ PSCI_1_0_FN_SET_SUSPEND_MODE, ANY, 0 },
	{ ARM_SMCCC_TRNG_VERSION, ANY, 0x10000 },
};

} // namespace

/* ------------------------------------------------------------ probing */

KTEST(psci, full_probe_installs_every_hook_through_the_node_conduit)
{
	psci_fixture fx(full_firmware, ARRAY_SIZE(full_firmware));
	of_test_tree tree(ktest_dtb(psci_v10_smc));
	ASSERT_TRUE(tree.ok());

	int ret = captured_dt_init();
	ASSERT_EQ(ret, 0);

	EXPECT_EQ(ktest_capture_count("psci: probing for conduit method from DT.\n"), 1);
	EXPECT_EQ(ktest_capture_count("psci: PSCIv1.1 detected in firmware.\n"), 1);
	EXPECT_EQ(ktest_capture_count("psci: Using standard PSCI v0.2 function IDs\n"), 1);
	EXPECT_EQ(ktest_capture_count("psci: Trusted OS migration not required\n"), 1);
	EXPECT_EQ(ktest_capture_count("psci: SMC Calling Convention v1.2\n"), 1);
	EXPECT_EQ(ktest_capture_count("psci: OSI mode supported.\n"), 1);

	// "smc" in the node: every call went out as SMC, none as HVC.
	EXPECT_EQ(psci_conduit, SMCCC_CONDUIT_SMC);
	unsigned int smc_calls = 0;
	for (unsigned int i = 0; i < fake.nr_calls && i < MAX_CALLS; i++)
		smc_calls += fake.calls[i].conduit == SMCCC_CONDUIT_SMC;
	EXPECT_EQ(smc_calls, fake.nr_calls);

	EXPECT_TRUE(psci_ops.get_version && psci_ops.cpu_suspend && psci_ops.cpu_off &&
		    psci_ops.cpu_on && psci_ops.migrate && psci_ops.affinity_info &&
		    psci_ops.migrate_info_type);
	EXPECT_EQ(psci_ops.get_version(), 0x10001u);
	EXPECT_TRUE(pm_power_off == psci_sys_poweroff);
	EXPECT_TRUE(suspend_ops == &psci_suspend_ops);
	EXPECT_STREQ(mem_sleep_states[PM_SUSPEND_MEM], "deep");
	EXPECT_EQ(mem_sleep_current, PM_SUSPEND_MEM);
	EXPECT_TRUE(psci_system_reset2_supported);
	EXPECT_EQ(psci_cpu_suspend_feature, 3u);
	EXPECT_TRUE(psci_has_osi_support());

	// The firmware is put back into platform-coordinated mode.
	fw_call last = {};
	EXPECT_EQ(calls_to(PSCI_1_0_FN_SET_SUSPEND_MODE, &last), 1u);
	EXPECT_EQ(last.a1, 0ul);

	EXPECT_EQ(arm_smccc_get_version(), 0x10002u);
	EXPECT_EQ(arm_smccc_1_1_get_conduit(), SMCCC_CONDUIT_SMC);
	EXPECT_TRUE(smccc_trng_available);

	// Power-off issues SYSTEM_OFF.
	fx.forget_calls();
	pm_power_off();
	EXPECT_EQ(calls_to(PSCI_0_2_FN_SYSTEM_OFF), 1u);
	EXPECT_EQ(fake.nr_calls, 1u);
}

namespace {
struct failing_probe_case {
	const char *what;
	dtb_ref dtb;
	long version; // PSCI_VERSION's answer
	int ret;
	const char *message; // or null
	bool calls_firmware;
};

const failing_probe_case failing_probe_cases[] = {
	{ "no psci node", DTB(psci_none), 0x10001, -ENODEV, nullptr, false },
	{ "node disabled", DTB(psci_v10_disabled), 0x10001, -ENODEV, nullptr, false },
	{ "no method", DTB(psci_v10_no_method), 0x10001, -ENXIO,
	  "psci: missing \"method\" property\n", false },
	{ "unknown method", DTB(psci_v10_bad_method), 0x10001, -EINVAL,
	  "psci: invalid \"method\" property: svc\n", false },
	{ "0.1 firmware on a 0.2 node", DTB(psci_v02), 0x1, -EINVAL,
	  "psci: Conflicting PSCI version detected.\n", true },
	{ "0.0 firmware on a 1.0 node", DTB(psci_v10), 0x0, -EINVAL,
	  "psci: Conflicting PSCI version detected.\n", true },
};
} // namespace

/* A probe that fails leaves no operation, hook or handler behind. */
KTEST_TABLE(psci, failed_probe_installs_nothing, failing_probe_cases, c)
{
	psci_fixture fx;
	fx.answer(PSCI_0_2_FN_PSCI_VERSION, ANY, c.version);
	of_test_tree tree(c.dtb.get());
	ASSERT_TRUE(tree.ok());

	EXPECT_EQ(captured_dt_init(), c.ret);
	if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
	EXPECT_EQ(fake.nr_calls != 0, c.calls_firmware);
	EXPECT_TRUE(no_ops_installed());
	EXPECT_TRUE(pm_power_off == nullptr);
	EXPECT_TRUE(suspend_ops == nullptr);
	// The restart handler was not registered: removing it fails.
	EXPECT_EQ(unregister_restart_handler(&psci_sys_reset_nb), -ENOENT);
}

KTEST(psci, v0_1_node_installs_only_the_calls_it_names)
{
	psci_fixture fx;
	fx.answer(0x95c1ba5f, ANY, PSCI_RET_SUCCESS);
	of_test_tree tree(ktest_dtb(psci_v01_cpu_on));
	ASSERT_TRUE(tree.ok());

	int ret = captured_dt_init();
	ASSERT_EQ(ret, 0);
	EXPECT_EQ(ktest_capture_count("psci: Using PSCI v0.1 Function IDs from DT\n"), 1);
	EXPECT_EQ(ktest_capture_count("PSCIv"), 0);

	ASSERT_TRUE(psci_ops.get_version != nullptr);
	ASSERT_TRUE(psci_ops.cpu_on != nullptr);
	EXPECT_TRUE(psci_ops.cpu_suspend == nullptr);
	EXPECT_TRUE(psci_ops.cpu_off == nullptr);
	EXPECT_TRUE(psci_ops.migrate == nullptr);
	EXPECT_TRUE(psci_ops.affinity_info == nullptr);
	EXPECT_TRUE(psci_ops.migrate_info_type == nullptr);
	EXPECT_TRUE(pm_power_off == nullptr);
	EXPECT_EQ(get_psci_0_1_function_ids()->cpu_on, 0x95c1ba5fu);

	// The version is known without asking; CPU_ON uses the node's id.
	EXPECT_EQ(psci_ops.get_version(), 1u);
	EXPECT_EQ(fake.nr_calls, 0u);
	EXPECT_EQ(psci_ops.cpu_on(0x101, 0x40280000), 0);
	fw_call last = {};
	ASSERT_EQ(calls_to(0x95c1ba5f, &last), 1u);
	EXPECT_EQ(last.a1, 0x101ul);
	EXPECT_EQ(last.a2, 0x40280000ul);
	EXPECT_EQ(last.conduit, SMCCC_CONDUIT_HVC);
	// A state that needs CPU_SUSPEND is refused rather than called through nothing.
	EXPECT_EQ(psci_cpu_suspend_enter(0), -EOPNOTSUPP);
}

/* Only PSCI 1.0 and later are asked for features and the SMCCC version. */
KTEST(psci, v0_2_firmware_is_not_asked_for_features)
{
	psci_fixture fx(full_firmware, ARRAY_SIZE(full_firmware));
	fx.answer(PSCI_0_2_FN_PSCI_VERSION, ANY, 0x2);
	of_test_tree tree(ktest_dtb(psci_v02));
	ASSERT_TRUE(tree.ok());

	ASSERT_EQ(psci_dt_init(), 0);
	EXPECT_EQ(calls_to(PSCI_1_0_FN_PSCI_FEATURES), 0u);
	EXPECT_EQ(calls_to(ARM_SMCCC_VERSION_FUNC_ID), 0u);
	EXPECT_EQ(arm_smccc_get_version(), static_cast<u32>(ARM_SMCCC_VERSION_1_0));
	EXPECT_FALSE(psci_system_reset2_supported);
	EXPECT_TRUE(suspend_ops == nullptr);
	EXPECT_TRUE(pm_power_off == psci_sys_poweroff);
}

namespace {
struct migrate_case {
	long type;
	long up_cpu;
	int resident;
	const char *message;
};

// The logical map gets physical CPU 0x100 at index 3 for these cases;
// 0xff00 (cluster 255) is a valid MPIDR that no CPU of the test machines
// has, at any -smp.
const migrate_case migrate_cases[] = {
	{ PSCI_0_2_TOS_MP, 0, -1, "psci: Trusted OS migration not required\n" },
	{ PSCI_RET_NOT_SUPPORTED, 0, -1, "psci: MIGRATE_INFO_TYPE not supported.\n" },
	{ 5, 0, -1, "psci: MIGRATE_INFO_TYPE returned unknown type (5)\n" },
	{ PSCI_0_2_TOS_UP_MIGRATE, 0x100, 3, "psci: Trusted OS resident on physical CPU 0x100\n" },
	{ PSCI_0_2_TOS_UP_NO_MIGRATE, 0x100, 3, "psci: Trusted OS resident on physical CPU 0x100\n" },
	{ PSCI_0_2_TOS_UP_MIGRATE, 0xff00, -1, "psci: Trusted OS resident on physical CPU 0xff00\n" },
	{ PSCI_0_2_TOS_UP_MIGRATE, 0x1000100, -1,
	  "psci: MIGRATE_INFO_UP_CPU reported invalid physical ID (0x1000100)\n" },
};
} // namespace

KTEST_TABLE(psci, migrate_info_finds_the_resident_cpu, migrate_cases, c)
{
	psci_fixture fx;
	fx.answer(PSCI_0_2_FN_PSCI_VERSION, ANY, 0x2);
	fx.answer(PSCI_0_2_FN_MIGRATE_INFO_TYPE, ANY, c.type);
	fx.answer(PSCI_0_2_FN64_MIGRATE_INFO_UP_CPU, ANY, c.up_cpu);
	of_test_tree tree(ktest_dtb(psci_v02));
	ASSERT_TRUE(tree.ok());
	u64 saved_hwid = __cpu_logical_map[3];
	__cpu_logical_map[3] = 0x100;

	int ret = captured_dt_init();
	__cpu_logical_map[3] = saved_hwid;

	// Whatever the answer, probing goes on to a working table.
	EXPECT_EQ(ret, 0);
	EXPECT_TRUE(pm_power_off == psci_sys_poweroff);
	EXPECT_EQ(ktest_capture_count(c.message), 1);
	EXPECT_EQ(resident_cpu, c.resident);
	EXPECT_EQ(psci_tos_resident_on(3), c.resident == 3);
	EXPECT_FALSE(psci_tos_resident_on(0));
}

namespace {
struct smccc_case {
	long features; // PSCI_FEATURES(SMCCC_VERSION)
	long version;  // SMCCC_VERSION
	long trng;     // TRNG_VERSION
	u32 expect_version;
	enum arm_smccc_conduit expect_conduit;
	bool expect_trng;
	const char *message;
};

const smccc_case smccc_cases[] = {
	{ PSCI_RET_NOT_SUPPORTED, 0x10001, 0x10000, 0x10000, SMCCC_CONDUIT_NONE, false,
	  "psci: SMC Calling Convention v1.0\n" },
	{ 0, 0x10000, 0x10000, 0x10000, SMCCC_CONDUIT_NONE, false,
	  "psci: SMC Calling Convention v1.0\n" },
	{ 0, -1, 0x10000, 0x10000, SMCCC_CONDUIT_NONE, false, "psci: SMC Calling Convention v1.0\n" },
	{ 0, 0x10001, PSCI_RET_NOT_SUPPORTED, 0x10001, SMCCC_CONDUIT_HVC, false,
	  "psci: SMC Calling Convention v1.1\n" },
	{ 0, 0x10001, 0xffff, 0x10001, SMCCC_CONDUIT_HVC, false,
	  "psci: SMC Calling Convention v1.1\n" },
	{ 0, 0x10001, 0x10000, 0x10001, SMCCC_CONDUIT_HVC, true,
	  "psci: SMC Calling Convention v1.1\n" },
};
} // namespace

KTEST_TABLE(psci, smccc_version_and_trng_from_firmware, smccc_cases, c)
{
	psci_fixture fx;
	fx.answer(PSCI_0_2_FN_PSCI_VERSION, ANY, 0x10000);
	fx.answer(PSCI_1_0_FN_PSCI_FEATURES, ARM_SMCCC_VERSION_FUNC_ID, c.features);
	fx.answer(ARM_SMCCC_VERSION_FUNC_ID, ANY, c.version);
	fx.answer(ARM_SMCCC_TRNG_VERSION, ANY, c.trng);
	of_test_tree tree(ktest_dtb(psci_v10));
	ASSERT_TRUE(tree.ok());

	int ret = captured_dt_init();
	ASSERT_EQ(ret, 0);
	EXPECT_EQ(ktest_capture_count(c.message), 1);
	EXPECT_EQ(arm_smccc_get_version(), c.expect_version);
	EXPECT_EQ(arm_smccc_1_1_get_conduit(), c.expect_conduit);
	EXPECT_EQ(smccc_trng_available, c.expect_trng);
	// The version is asked only when the firmware says it can answer.
	EXPECT_EQ(calls_to(ARM_SMCCC_VERSION_FUNC_ID), c.features == PSCI_RET_NOT_SUPPORTED ? 0u : 1u);
	// SMCCC 1.1 calls go through the conduit only once it is known.
	struct arm_smccc_res res;
	fx.forget_calls();
	arm_smccc_1_1_invoke(ARM_SMCCC_ARCH_FEATURES_FUNC_ID, 0, 0, 0, &res);
	EXPECT_EQ(fake.nr_calls, c.expect_conduit == SMCCC_CONDUIT_NONE ? 0u : 1u);
	if (c.expect_conduit == SMCCC_CONDUIT_NONE)
		EXPECT_EQ(static_cast<long>(res.a0), -1L);
}

/* ---------------------------------------------------- the operations */

namespace {
struct errno_case {
	long fw;
	int kernel;
};

const errno_case errno_cases[] = {
	{ PSCI_RET_SUCCESS, 0 },
	{ PSCI_RET_NOT_SUPPORTED, -EOPNOTSUPP },
	{ PSCI_RET_INVALID_PARAMS, -EINVAL },
	{ PSCI_RET_DENIED, -EPERM },
	{ PSCI_RET_ALREADY_ON, -EINVAL },
	{ PSCI_RET_INVALID_ADDRESS, -EINVAL },
	{ -10, -EINVAL },
	{ 1, -EINVAL }, // translated calls never return a positive value
};
} // namespace

/* CPU_ON is translated; AFFINITY_INFO is passed on as the firmware said it. */
KTEST_TABLE(psci, firmware_status_becomes_an_error_number, errno_cases, c)
{
	psci_fixture fx;
	fx.answer(PSCI_0_2_FN_PSCI_VERSION, ANY, 0x2);
	fx.answer(PSCI_0_2_FN64_CPU_ON, ANY, c.fw);
	fx.answer(PSCI_0_2_FN64_AFFINITY_INFO, ANY, c.fw);
	of_test_tree tree(ktest_dtb(psci_v02));
	ASSERT_TRUE(tree.ok());
	ASSERT_EQ(psci_dt_init(), 0);

	fx.forget_calls();
	EXPECT_EQ(psci_ops.cpu_on(0x1, 0x40300000), c.kernel);
	fw_call last = {};
	ASSERT_EQ(calls_to(PSCI_0_2_FN64_CPU_ON, &last), 1u);
	EXPECT_EQ(last.a1, 0x1ul);
	EXPECT_EQ(last.a2, 0x40300000ul);
	EXPECT_EQ(psci_ops.affinity_info(0x1, 0), static_cast<int>(c.fw));
}

namespace {
struct reset_case {
	enum reboot_mode mode;
	bool reset2;
	unsigned long expect_fn;
};

const reset_case reset_cases[] = {
	{ REBOOT_WARM, true, PSCI_1_1_FN64_SYSTEM_RESET2 },
	{ REBOOT_SOFT, true, PSCI_1_1_FN64_SYSTEM_RESET2 },
	{ REBOOT_COLD, true, PSCI_0_2_FN_SYSTEM_RESET },
	{ REBOOT_HARD, true, PSCI_0_2_FN_SYSTEM_RESET },
	{ REBOOT_GPIO, true, PSCI_0_2_FN_SYSTEM_RESET },
	{ REBOOT_WARM, false, PSCI_0_2_FN_SYSTEM_RESET },
};
} // namespace

/* The restart chain reaches the PSCI handler, which picks the reset call by mode. */
KTEST_TABLE(psci, restart_picks_system_reset2_for_warm_resets, reset_cases, c)
{
	psci_fixture fx(full_firmware, ARRAY_SIZE(full_firmware));
	if (!c.reset2)
		fx.answer(PSCI_1_0_FN_PSCI_FEATURES, PSCI_1_1_FN64_SYSTEM_RESET2, PSCI_RET_NOT_SUPPORTED);
	of_test_tree tree(ktest_dtb(psci_v10));
	ASSERT_TRUE(tree.ok());
	ASSERT_EQ(psci_dt_init(), 0);

	fx.forget_calls();
	reboot_mode = c.mode;
	do_kernel_restart(nullptr);
	ASSERT_EQ(fake.nr_calls, 1u);
	EXPECT_EQ(fake.calls[0].fn, c.expect_fn);
	EXPECT_EQ(fake.calls[0].a1, 0ul); // warm reset type
	EXPECT_EQ(fake.calls[0].a2, 0ul); // no cookie
}

namespace {
/* Records the order in which the restart handlers ran, PSCI's included. */
char restart_order[8];
unsigned int restart_count;

void note_restart(char who)
{
	if (restart_count < sizeof(restart_order) - 1)
		restart_order[restart_count++] = who;
}

int before_psci(struct notifier_block *, unsigned long, void *)
{
	note_restart('a');
	return NOTIFY_DONE;
}

int after_psci(struct notifier_block *, unsigned long, void *)
{
	note_restart('c');
	return NOTIFY_DONE;
}

void fake_reset_firmware(enum arm_smccc_conduit conduit, const unsigned long args[8],
			 struct arm_smccc_res *res)
{
	if (args[0] == PSCI_0_2_FN_SYSTEM_RESET)
		note_restart('b');
	fake_firmware(conduit, args, res);
}
} // namespace

/* PSCI's handler sits between priorities 130 and 128; a reset that returns lets the next one try. */
KTEST(psci, failed_reset_passes_the_restart_on)
{
	psci_fixture fx(full_firmware, ARRAY_SIZE(full_firmware));
	of_test_tree tree(ktest_dtb(psci_v10));
	ASSERT_TRUE(tree.ok());
	ASSERT_EQ(psci_dt_init(), 0);

	struct notifier_block above = { .notifier_call = before_psci, .next = nullptr, .priority = 130 };
	struct notifier_block below = { .notifier_call = after_psci, .next = nullptr, .priority = 128 };
	ASSERT_EQ(register_restart_handler(&below), 0);
	ASSERT_EQ(register_restart_handler(&above), 0);
	memset(restart_order, 0, sizeof(restart_order));
	restart_count = 0;
	smccc_fake_firmware = fake_reset_firmware;

	do_kernel_restart(nullptr);
	smccc_fake_firmware = fake_firmware;
	unregister_restart_handler(&above);
	unregister_restart_handler(&below);
	EXPECT_STREQ(restart_order, "abc");
}

namespace {
struct power_state_case {
	long features; // PSCI_FEATURES(CPU_SUSPEND)
	u32 state;
	bool valid;
	bool retention; // entered by a direct CPU_SUSPEND call
};

const power_state_case power_state_cases[] = {
	{ 0, 0x40000000, false, true },		// bit 30 is reserved in the basic format
	{ 2, 0x40000000, true, false },		// and means "loses context" in the extended one
	{ 0, 0x00010000, true, false },
	{ 0, 0x00000001, true, true },
	{ 0, 0x00020000, false, true },
	{ 2, 0x00010000, true, true },		// bit 16 is a plain id bit when extended
	{ 2, 0x10000000, false, true },
	{ PSCI_RET_NOT_SUPPORTED, 0x40000000, false, true },	// no feature bits from an error
};
} // namespace

KTEST_TABLE(psci, power_state_format_decides_validity_and_entry, power_state_cases, c)
{
	psci_fixture fx;
	fx.answer(PSCI_0_2_FN_PSCI_VERSION, ANY, 0x10000);
	fx.answer(PSCI_1_0_FN_PSCI_FEATURES, PSCI_0_2_FN64_CPU_SUSPEND, c.features);
	fx.answer(PSCI_0_2_FN64_CPU_SUSPEND, ANY, PSCI_RET_DENIED);
	of_test_tree tree(ktest_dtb(psci_v10));
	ASSERT_TRUE(tree.ok());
	ASSERT_EQ(psci_dt_init(), 0);

	EXPECT_EQ(psci_power_state_is_valid(c.state), c.valid);
	fx.forget_calls();
	int ret = psci_cpu_suspend_enter(c.state);
	fw_call last = {};
	if (c.retention) {
		EXPECT_EQ(ret, -EPERM);
		ASSERT_EQ(calls_to(PSCI_0_2_FN64_CPU_SUSPEND, &last), 1u);
		EXPECT_EQ(last.a1, static_cast<unsigned long>(c.state));
		EXPECT_EQ(last.a2, 0ul);
	} else {
		// Nothing can bring a context-losing state back yet: not entered.
		EXPECT_EQ(ret, -EOPNOTSUPP);
		EXPECT_EQ(fake.nr_calls, 0u);
	}
}

namespace {
struct osi_case {
	long features; // PSCI_FEATURES(CPU_SUSPEND)
	bool osi;
};

const osi_case osi_cases[] = {
	{ 1, true },
	{ 3, true },
	{ 2, false },
	{ PSCI_RET_NOT_SUPPORTED, false },
};
} // namespace

KTEST_TABLE(psci, osi_mode_reset_only_when_supported, osi_cases, c)
{
	psci_fixture fx;
	fx.answer(PSCI_0_2_FN_PSCI_VERSION, ANY, 0x10000);
	fx.answer(PSCI_1_0_FN_PSCI_FEATURES, PSCI_0_2_FN64_CPU_SUSPEND, c.features);
	fx.answer(PSCI_1_0_FN_SET_SUSPEND_MODE, ANY, PSCI_RET_INVALID_PARAMS);
	of_test_tree tree(ktest_dtb(psci_v10));
	ASSERT_TRUE(tree.ok());

	// A refused mode switch does not fail the probe.
	EXPECT_EQ(captured_dt_init(), 0);
	EXPECT_EQ(psci_has_osi_support(), c.osi);
	EXPECT_EQ(ktest_capture_count("psci: OSI mode supported.\n"), c.osi ? 1 : 0);
	EXPECT_EQ(calls_to(PSCI_1_0_FN_SET_SUSPEND_MODE), c.osi ? 1u : 0u);

	fx.forget_calls();
	EXPECT_EQ(psci_set_osi_mode(true), -EINVAL);
	fw_call last = {};
	ASSERT_EQ(calls_to(PSCI_1_0_FN_SET_SUSPEND_MODE, &last), 1u);
	EXPECT_EQ(last.a1, 1ul);
}

/* Without the architecture's cpu_suspend, system suspend fails and enters nothing. */
KTEST(psci, system_suspend_refuses_without_cpu_suspend)
{
	psci_fixture fx(full_firmware, ARRAY_SIZE(full_firmware));
	of_test_tree tree(ktest_dtb(psci_v10));
	ASSERT_TRUE(tree.ok());
	ASSERT_EQ(psci_dt_init(), 0);
	ASSERT_TRUE(suspend_ops == &psci_suspend_ops);

	EXPECT_FALSE(suspend_ops->valid(PM_SUSPEND_STANDBY));
	EXPECT_TRUE(suspend_ops->valid(PM_SUSPEND_MEM));
	EXPECT_TRUE(pm_states[PM_SUSPEND_STANDBY] == nullptr);
	fx.forget_calls();
	EXPECT_EQ(suspend_ops->enter(PM_SUSPEND_MEM), -EOPNOTSUPP);
	EXPECT_EQ(calls_to(PSCI_1_0_FN64_SYSTEM_SUSPEND), 0u);
}

/* Without PSCI in the ACPI boot flags nothing is probed. */
KTEST(psci, acpi_without_psci_probes_nothing)
{
	psci_fixture fx;
	ktest_capture_start();
	EXPECT_EQ(psci_acpi_init(), -EOPNOTSUPP);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("psci: is not implemented in ACPI.\n"), 1);
	EXPECT_EQ(fake.nr_calls, 0u);
	EXPECT_EQ(psci_conduit, SMCCC_CONDUIT_NONE);
	EXPECT_TRUE(no_ops_installed());
}

/* ------------------------------------------------------ SoC identity */

namespace {
struct soc_case {
	const char *what;
	u32 version;
	enum arm_smccc_conduit conduit;
	long features; // ARCH_FEATURES(ARCH_SOC_ID)
	long soc_id0, soc_id1;
	int ret;
	const char *message; // or null
	unsigned int calls;
	const char *soc_id, *family, *revision; // the strings made, or null
};

const soc_case soc_cases[] = {
	{ "SMCCC 1.1", 0x10001, SMCCC_CONDUIT_HVC, 0, 0x036b0c01, 1, 0, nullptr, 0 },
	{ "no conduit", 0x10002, SMCCC_CONDUIT_NONE, 0, 0x036b0c01, 1, -EOPNOTSUPP,
	  "SMCCC: SOC_ID: smccc_soc_init: invalid SMCCC conduit\n", 0 },
	{ "not implemented", 0x10002, SMCCC_CONDUIT_HVC, PSCI_RET_NOT_SUPPORTED, 0, 0, 0,
	  "SMCCC: SOC_ID: ARCH_SOC_ID not implemented, skipping ....\n", 1 },
	{ "features error", 0x10002, SMCCC_CONDUIT_HVC, -2, 0, 0, -EINVAL,
	  "SMCCC: SOC_ID: ARCH_FEATURES(ARCH_SOC_ID) returned error: fffffffffffffffe\n", 1 },
	{ "version error", 0x10002, SMCCC_CONDUIT_HVC, 0, -1, 1, -EINVAL,
	  "SMCCC: SOC_ID: ARCH_SOC_ID(0) returned error: ffffffffffffffff\n", 2 },
	{ "revision error", 0x10002, SMCCC_CONDUIT_HVC, 0, 0x036b0c01, -1, -EINVAL,
	  "SMCCC: SOC_ID: ARCH_SOC_ID(1) returned error: ffffffffffffffff\n", 3 },
	// PENDING(driver-core): the driver core's SoC devices; registration fails until then
	// and must not be reported as done.
	// Bit 23 lies between the JEP106 fields and must not show.
	{ "identity read", 0x10002, SMCCC_CONDUIT_SMC, 0, 0x03eb0c01, 0x12345, -ENODEV, nullptr, 3,
	  "jep106:036b:0c01", "jep106:036b", "0x00012345" },
};
} // namespace

KTEST_TABLE(psci, smccc_soc_identity, soc_cases, c)
{
	psci_fixture fx;
	fx.answer(ARM_SMCCC_ARCH_FEATURES_FUNC_ID, ARM_SMCCC_ARCH_SOC_ID, c.features);
	fx.answer(ARM_SMCCC_ARCH_SOC_ID, 0, c.soc_id0);
	fx.answer(ARM_SMCCC_ARCH_SOC_ID, 1, c.soc_id1);
	smccc_version = c.version;
	smccc_conduit = c.conduit;
	smccc_soc_id_str[0] = smccc_soc_id_jep106_id_str[0] = smccc_soc_id_revision_str[0] = '\0';

	ktest_capture_start();
	int ret = smccc_soc_init();
	ktest_capture_stop();
	EXPECT_EQ(ret, c.ret);
	if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
	if (c.soc_id) {
		EXPECT_STREQ(smccc_soc_id_str, c.soc_id);
		EXPECT_STREQ(smccc_soc_id_jep106_id_str, c.family);
		EXPECT_STREQ(smccc_soc_id_revision_str, c.revision);
	}
	EXPECT_EQ(ktest_capture_count("SMCCC: SOC_ID: ID = "), 0);
	EXPECT_EQ(fake.nr_calls, c.calls);
	smccc_soc_exit();
}

/* ------------------------------------------------- the real firmware */

/* The boot probe talked to QEMU's firmware: PSCI 0.2 or later, with its hooks. */
KTEST(psci, boot_firmware_probed)
{
	if (psci_conduit == SMCCC_CONDUIT_NONE || !psci_ops.get_version) {
		ktest_skip(t, "no PSCI node probed at boot");
		return;
	}
	u32 ver = psci_ops.get_version();
	EXPECT_GE(ver, 0x2u);
	EXPECT_TRUE(pm_power_off == psci_sys_poweroff);
	EXPECT_TRUE(psci_ops.cpu_on && psci_ops.cpu_off && psci_ops.affinity_info);
	// The boot probe registered the restart handler exactly once.
	EXPECT_EQ(unregister_restart_handler(&psci_sys_reset_nb), 0);
	EXPECT_EQ(unregister_restart_handler(&psci_sys_reset_nb), -ENOENT);
	register_restart_handler(&psci_sys_reset_nb);
}
