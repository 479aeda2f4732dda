/*
 * Test support for the errata, the speculative-execution mitigations and
 * the page-table isolation decision: synthetic CPUs of any model, a fake
 * firmware behind the SMCCC conduit, and every piece of state these
 * decisions move, saved on entry, set back to its boot value for the
 * test and restored on exit.
 */
#pragma once

#include "cpufeature_fixture.h"
#include "../kpti_internal.h"
#include "../spectre_internal.h"
#include "../../../../drivers/firmware/smccc/smccc_internal.h"

#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/kpti.h>
#include <asm/memory.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>
#include <tovek/cpu.h>
#include <tovek/kernel.h>
#include <tovek/string.h>

/* A synthetic CPU of the given MIDR and REVIDR, nothing else changed. */
static inline struct cpuinfo_arm64 cpu_model(u32 midr, u32 revidr = 0)
{
	struct cpuinfo_arm64 info = synthetic_cpu();

	info.reg_midr = midr;
	info.reg_revidr = revidr;
	return info;
}

/* MIDR of implementer imp, part, variant var and revision rev. */
static constexpr u32 midr_of(u32 imp, u32 part, u32 var = 0, u32 rev = 0)
{
	return imp << 24 | var << 20 | 0xfU << 16 | part << 4 | rev;
}

/* Answers for ARCH_FEATURES of the three workarounds; every call is logged. */
struct fake_smccc {
	long wa1 = SMCCC_RET_NOT_SUPPORTED;
	long wa2 = SMCCC_RET_NOT_SUPPORTED;
	long wa3 = SMCCC_RET_NOT_SUPPORTED;

	struct call {
		enum arm_smccc_conduit conduit;
		unsigned long fn, a1;
	};
	static constexpr unsigned int MAX_CALLS = 16;
	call calls[MAX_CALLS];
	unsigned int nr_calls = 0;

	/* How often fn was called (with a1, unless any). */
	unsigned int count(unsigned long fn, unsigned long a1 = ~0UL) const
	{
		unsigned int n = 0;
		for (unsigned int i = 0; i < nr_calls && i < MAX_CALLS; i++)
			n += calls[i].fn == fn && (a1 == ~0UL || calls[i].a1 == a1);
		return n;
	}
};

inline fake_smccc *active_fake_smccc;

static inline void fake_smccc_answer(enum arm_smccc_conduit conduit, const unsigned long args[8],
				     struct arm_smccc_res *res)
{
	fake_smccc *fw = active_fake_smccc;

	if (fw->nr_calls < fake_smccc::MAX_CALLS)
		fw->calls[fw->nr_calls] = { conduit, args[0], args[1] };
	fw->nr_calls++;
	long ret = 0;
	if (args[0] == ARM_SMCCC_ARCH_FEATURES_FUNC_ID) {
		switch (args[1]) {
		case ARM_SMCCC_ARCH_WORKAROUND_1: ret = fw->wa1; break;
		case ARM_SMCCC_ARCH_WORKAROUND_2: ret = fw->wa2; break;
		case ARM_SMCCC_ARCH_WORKAROUND_3: ret = fw->wa3; break;
		default: ret = SMCCC_RET_NOT_SUPPORTED; break;
		}
	}
	*res = { static_cast<unsigned long>(ret), 0, 0, 0 };
}

/*
 * Everything the mitigation code decides, put back to its boot value:
 * no CPU examined yet, no option given, the real capability tables in
 * place and no firmware conduit (until use_firmware). Restored at scope
 * end, the CPU's vector base included.
 */
class mitigation_state_saver {
public:
	mitigation_state_saver() : caps_(true)
	{
		init_cpu_hwcaps_indirect_list_from_array(arm64_features);
		init_cpu_hwcaps_indirect_list_from_array(arm64_errata);

		spectrev2_safe_ = __spectrev2_safe;
		hardenbp_enab_ = __hardenbp_enab;
		nospectre_v2_ = __nospectre_v2;
		ssbd_state_ = ssbd_state;
		ssb_safe_ = __ssb_safe;
		bhb_state_ = spectre_bhb_state;
		max_bhb_k_ = max_bhb_k;
		system_affected_ = system_affected;
		printed_ = spectre_printed;
		kpti_forced_ = __kpti_forced;
		meltdown_safe_ = __meltdown_safe;
		kpti_printed_ = kpti_printed;
		ng_ = arm64_use_ng_mappings;
		kimage_vaddr_ = kimage_vaddr;
		mitigations_ = cpu_mitigations;
		bp_ = *this_cpu_ptr(&bp_hardening_data);
		ssbd_cb_ = __this_cpu_read(arm64_ssbd_callback_required);
		vector_ = __this_cpu_read(this_cpu_vector);
		vbar_ = read_sysreg(vbar_el1);
		smccc_version_ = smccc_version;
		smccc_conduit_ = smccc_conduit;
		fake_ = smccc_fake_firmware;

		__spectrev2_safe = true;
		__hardenbp_enab = true;
		__nospectre_v2 = false;
		ssbd_state = ARM64_SSBD_KERNEL;
		__ssb_safe = true;
		spectre_bhb_state = SPECTRE_UNAFFECTED;
		max_bhb_k = 0;
		system_affected = false;
		spectre_printed = {};
		__kpti_forced = 0;
		__meltdown_safe = true;
		kpti_printed = {};
		cpu_mitigations = CPU_MITIGATIONS_AUTO;
		*this_cpu_ptr(&bp_hardening_data) = { -1, nullptr, nullptr };
		__this_cpu_write(arm64_ssbd_callback_required, 0);
		smccc_version = ARM_SMCCC_VERSION_1_0;
		smccc_conduit = SMCCC_CONDUIT_NONE;
		active_fake_smccc = &fw;
		smccc_fake_firmware = fake_smccc_answer;
	}

	~mitigation_state_saver()
	{
		smccc_fake_firmware = fake_;
		active_fake_smccc = nullptr;
		smccc_version = smccc_version_;
		smccc_conduit = smccc_conduit_;
		write_sysreg(vbar_, vbar_el1);
		isb();
		__this_cpu_write(this_cpu_vector, vector_);
		__this_cpu_write(arm64_ssbd_callback_required, ssbd_cb_);
		*this_cpu_ptr(&bp_hardening_data) = bp_;
		cpu_mitigations = mitigations_;
		kimage_vaddr = kimage_vaddr_;
		arm64_use_ng_mappings = ng_;
		kpti_printed = kpti_printed_;
		__meltdown_safe = meltdown_safe_;
		__kpti_forced = kpti_forced_;
		spectre_printed = printed_;
		system_affected = system_affected_;
		max_bhb_k = max_bhb_k_;
		spectre_bhb_state = bhb_state_;
		__ssb_safe = ssb_safe_;
		ssbd_state = ssbd_state_;
		__nospectre_v2 = nospectre_v2_;
		__hardenbp_enab = hardenbp_enab_;
		__spectrev2_safe = spectrev2_safe_;
	}

	mitigation_state_saver(const mitigation_state_saver &) = delete;
	mitigation_state_saver &operator=(const mitigation_state_saver &) = delete;

	/* SMCCC 1.1 through conduit (none: the firmware offers 1.0 only). */
	void use_firmware(enum arm_smccc_conduit conduit)
	{
		smccc_version = conduit == SMCCC_CONDUIT_NONE ? ARM_SMCCC_VERSION_1_0
							       : ARM_SMCCC_VERSION_1_1;
		smccc_conduit = conduit;
	}

	/* The kernel at its link address (false) or moved by KASLR (true). */
	void kaslr(bool moved) { kimage_vaddr = KIMAGE_VADDR + (moved ? 0x200000 : 0); }

	fake_smccc fw;

private:
	cpufeature_state_saver caps_;
	bool spectrev2_safe_, hardenbp_enab_, nospectre_v2_;
	int ssbd_state_;
	bool ssb_safe_;
	int bhb_state_;
	u8 max_bhb_k_;
	bool system_affected_;
	struct spectre_messages_printed printed_;
	int kpti_forced_;
	bool meltdown_safe_;
	struct kpti_messages_printed kpti_printed_;
	bool ng_;
	u64 kimage_vaddr_;
	enum cpu_mitigations mitigations_;
	struct bp_hardening_data bp_;
	unsigned long ssbd_cb_;
	const char *vector_;
	u64 vbar_;
	u32 smccc_version_;
	enum arm_smccc_conduit smccc_conduit_;
	smccc_fake_firmware_t fake_;
};
