/*
 * CPU features and capabilities.
 *
 * Sanitised ID registers: for each identification register the kernel
 * cares about, one system-wide value that is safe to rely on given every
 * CPU brought up so far. Every feature decision reads these, not the raw
 * registers of whichever CPU the code happens to run on.
 *
 * Capabilities: numbered properties of the system the kernel acts on
 * (features it may use, errata it must work around), one bit each in
 * cpu_hwcaps, each described by an arm64_cpu_capabilities entry that
 * says how to detect it, on which CPUs, how to turn it on and what a
 * CPU coming up later must satisfy.
 */
#pragma once

#include <asm/cpucaps.h>
#include <asm/cputype.h>
#include <asm/sysreg_id.h>
#include <tovek/bitmap.h>
#include <tovek/compiler.h>
#include <tovek/jump_label.h>
#include <tovek/types.h>

struct cpuinfo_arm64;
struct pt_regs;


/* ------------------------------------------------ sanitised registers */

/* How the safe value of a field is chosen when two CPUs differ. */
enum ftr_type {
	FTR_EXACT = 0,			// the field's fixed safe_val
	FTR_LOWER_SAFE = 1,		// the smaller value
	FTR_HIGHER_SAFE = 2,		// the larger value
	FTR_HIGHER_OR_ZERO_SAFE = 3,	// 0 if either is 0, else the larger
};

/* One field of an ID register; a width of 0 ends a register's list. */
struct arm64_ftr_bits {
	bool sign;	// a signed 4-bit value: 0xf means "not implemented"
	bool visible;	// user space sees the sanitised value, else safe_val
	bool strict;	// a CPU that differs from the boot CPU is reported
	enum ftr_type type;
	u8 shift;
	u8 width;
	s64 safe_val;
};

/* The state of one ID register. */
struct arm64_ftr_reg {
	const char *name;
	u64 strict_mask;	// bits compared between each CPU and the boot CPU
	u64 user_mask;		// the visible fields
	u64 sys_val;		// the sanitised value
	u64 user_val;		// the hidden fields' safe values
	const struct arm64_ftr_bits *ftr_bits;
};

static inline u64 cpuid_feature_extract_unsigned_field_width(u64 reg, unsigned int shift,
							     unsigned int width)
{
	return (reg << (64 - width - shift)) >> (64 - width);
}

static inline s64 cpuid_feature_extract_signed_field_width(u64 reg, unsigned int shift,
							   unsigned int width)
{
	return static_cast<s64>(reg << (64 - width - shift)) >> (64 - width);
}

static inline unsigned int cpuid_feature_extract_unsigned_field(u64 reg, unsigned int shift)
{
	return static_cast<unsigned int>(cpuid_feature_extract_unsigned_field_width(reg, shift, 4));
}

static inline int cpuid_feature_extract_signed_field(u64 reg, unsigned int shift)
{
	return static_cast<int>(cpuid_feature_extract_signed_field_width(reg, shift, 4));
}

static inline s64 cpuid_feature_extract_field(u64 reg, unsigned int shift, bool sign)
{
	// Each arm widened on its own: a common type would be unsigned.
	if (sign)
		return cpuid_feature_extract_signed_field(reg, shift);
	return cpuid_feature_extract_unsigned_field(reg, shift);
}

static inline u64 arm64_ftr_mask(const struct arm64_ftr_bits *ftrp)
{
	return (~0ULL >> (64 - ftrp->width)) << ftrp->shift;
}

static inline s64 arm64_ftr_value(const struct arm64_ftr_bits *ftrp, u64 val)
{
	return ftrp->sign ? cpuid_feature_extract_signed_field_width(val, ftrp->shift, ftrp->width)
			  : static_cast<s64>(cpuid_feature_extract_unsigned_field_width(
				    val, ftrp->shift, ftrp->width));
}

/* What user space reads of a register: visible fields and hidden fields' safe values. */
static inline u64 arm64_ftr_reg_user_value(const struct arm64_ftr_reg *reg)
{
	return (reg->sys_val & reg->user_mask) | reg->user_val;
}

static inline bool id_aa64pfr0_32bit_el0(u64 pfr0)
{
	return cpuid_feature_extract_unsigned_field(pfr0, ID_AA64PFR0_EL1_EL0_SHIFT) ==
	       ID_AA64PFR0_EL1_ELx_32BIT_64BIT;
}

static inline bool id_aa64pfr0_32bit_el1(u64 pfr0)
{
	return cpuid_feature_extract_unsigned_field(pfr0, ID_AA64PFR0_EL1_EL1_SHIFT) ==
	       ID_AA64PFR0_EL1_ELx_32BIT_64BIT;
}

static inline bool id_aa64pfr0_sve(u64 pfr0)
{
	return cpuid_feature_extract_unsigned_field(pfr0, ID_AA64PFR0_EL1_SVE_SHIFT) != 0;
}

extern "C" {
/* CTR_EL0's state, read directly by the cache-maintenance emulation. */
extern struct arm64_ftr_reg arm64_ftr_reg_ctrel0;

/* Boot CPU, once: validate the tables, seed every register, detect boot capabilities. */
void init_cpu_features(struct cpuinfo_arm64 *info);
/* Each secondary CPU as it starts: fold its registers in, report variations. */
void update_cpu_features(int cpu, struct cpuinfo_arm64 *info, struct cpuinfo_arm64 *boot);

/* The sanitised value; 0 (after a warning) for a register outside the table. */
u64 read_sanitised_ftr_reg(u32 id);
/* One of the table's registers read live on this CPU; any other is a fatal bug. */
u64 __read_sysreg_by_encoding(u32 sys_id);
/* This CPU's CTR_EL0 with IDC set where CLIDR_EL1 makes the clean to PoU redundant. */
u64 read_cpuid_effective_cachetype(void);

/*
 * An EL0 MRS of an ID register: 0 when emulated (Xrt written unless rt is
 * 31, PC moved past it), -EINVAL outside the emulated space.
 */
int do_emulate_mrs(struct pt_regs *regs, u32 sys_reg, u32 rt);
}

/* ------------------------------------------------------- capabilities */

/*
 * Capability type bits: the scope it is detected in and the rules for a
 * CPU that comes up after the capabilities are final.
 */
#define CAP_SCOPE_LOCAL (1U << 0)	// per CPU: a match on any CPU sets it
#define CAP_SCOPE_SYSTEM (1U << 1)	// once, from the sanitised values
#define CAP_SCOPE_BOOT (1U << 2)	// on the boot CPU, before any other starts
#define CAP_SCOPE_MASK (CAP_SCOPE_LOCAL | CAP_SCOPE_SYSTEM | CAP_SCOPE_BOOT)
#define CAP_LATE_PERMITTED (1U << 4)	// a late CPU may have it when the system does not
#define CAP_LATE_OPTIONAL (1U << 5)	// a late CPU may lack it when the system has it
#define CAP_PANIC_ON_CONFLICT (1U << 6)	// a conflicting late CPU halts the system

#define CAP_TYPE_SYSTEM_FEATURE (CAP_SCOPE_SYSTEM | CAP_LATE_PERMITTED)
#define CAP_TYPE_LOCAL_CPU_ERRATUM (CAP_SCOPE_LOCAL | CAP_LATE_OPTIONAL)
#define CAP_TYPE_WEAK_LOCAL_CPU_FEATURE (CAP_SCOPE_LOCAL | CAP_LATE_PERMITTED | CAP_LATE_OPTIONAL)
#define CAP_TYPE_STRICT_BOOT_CPU_FEATURE (CAP_SCOPE_BOOT | CAP_PANIC_ON_CONFLICT)
static_assert(CAP_TYPE_SYSTEM_FEATURE == 0x12 && CAP_TYPE_LOCAL_CPU_ERRATUM == 0x21 &&
	      CAP_TYPE_WEAK_LOCAL_CPU_FEATURE == 0x31 && CAP_TYPE_STRICT_BOOT_CPU_FEATURE == 0x44);

/* hwcap_type of an ELF hwcap entry. */
#define CAP_HWCAP 1

/*
 * A fixed revision: that exact variant-revision with any REVIDR_EL1 bit
 * of the mask set. A list ends with an entry whose revidr_mask is 0.
 */
struct arm64_midr_revidr {
	u32 midr_rv;
	u32 revidr_mask;
};

struct arm64_cpu_capabilities {
	const char *desc;	// printed when detected; NULL: detected silently
	u16 capability;
	u16 type;
	bool (*matches)(const struct arm64_cpu_capabilities *caps, int scope);
	void (*cpu_enable)(const struct arm64_cpu_capabilities *cap);
	union {
		struct {	// an ID-register field test (and ELF hwcaps)
			u32 sys_reg;
			u8 field_pos;
			u8 min_field_value;
			u8 hwcap_type;
			bool sign;
			unsigned long hwcap;
		};
		struct {	// a CPU model range
			struct midr_range midr_range;
			const struct arm64_midr_revidr *fixed_revs;
		};
		const struct midr_range *midr_range_list;
	};
	// Sub-entries of a capability matched by any of them; ends with NULL matches.
	const struct arm64_cpu_capabilities *match_list;
};

/*
 * The one form of an entry in the capability tables: description (NULL:
 * detected silently), capability, type, matcher and per-CPU enable (or
 * NULL), then the designated fields the matcher reads, if any (an
 * ID-register field, a model range, a list of ranges or sub-entries).
 */
#define ARM64_CAP(description, cap, cap_type, match, enable, ...)                         \
	{                                                                                 \
		.desc = (description), .capability = (cap), .type = (cap_type),         \
		.matches = (match), .cpu_enable = (enable), __VA_ARGS__                   \
	}

static inline int cpucap_default_scope(const struct arm64_cpu_capabilities *cap)
{
	return cap->type & CAP_SCOPE_MASK;
}

extern "C" {
extern DECLARE_BITMAP(cpu_hwcaps, ARM64_NCAPS);
/* Capabilities found with boot-CPU scope: their alternatives are applied early. */
extern DECLARE_BITMAP(boot_capabilities, ARM64_NCAPS);
/* Capability number -> its entry, from arm64_features, then arm64_errata. */
extern const struct arm64_cpu_capabilities *cpu_hwcaps_ptrs[ARM64_NCAPS];

/* Both end with an entry whose matches is NULL. */
extern const struct arm64_cpu_capabilities arm64_features[];
extern const struct arm64_cpu_capabilities arm64_errata[];

/*
 * One static key per capability, on once the capability is enabled, and
 * one that turns on when the capabilities are final.
 */
extern struct static_key_false cpu_hwcap_keys[ARM64_NCAPS];
extern struct static_key_false arm64_const_caps_ready;
}

/* Whether capability num's key is on (any index; not for hot paths). */
static inline bool cpu_hwcap_key_enabled(unsigned int num)
{
	return num < ARM64_NCAPS && static_key_enabled(&cpu_hwcap_keys[num]);
}

/* Set once the boot-time CPUs are up: from then on capabilities never change. */
static __always_inline bool system_capabilities_finalized(void)
{
	return static_branch_likely(&arm64_const_caps_ready);
}

/* Slow-path test: the bitmap. */
static inline bool cpus_have_cap(unsigned int num)
{
	return num < ARM64_NCAPS && test_bit(num, cpu_hwcaps);
}

static __always_inline bool __cpus_have_const_cap(unsigned int num)
{
	if (num >= ARM64_NCAPS)
		return false;
	// A site needs the key's address at link time.
	if (__builtin_constant_p(num))
		return static_branch_unlikely(&cpu_hwcap_keys[num]);
	return static_key_enabled(&cpu_hwcap_keys[num]);
}

/* Hot-path test: the bitmap until the capabilities are final, the key after. */
static __always_inline bool cpus_have_const_cap(unsigned int num)
{
	if (system_capabilities_finalized())
		return __cpus_have_const_cap(num);
	return cpus_have_cap(num);
}

extern "C" {
bool has_cpuid_feature(const struct arm64_cpu_capabilities *entry, int scope);

/* Page-table isolation: the detection and enabling of ARM64_FEAT_KPTI. */
bool unmap_kernel_at_el0(const struct arm64_cpu_capabilities *entry, int scope);
void kpti_install_ng_mappings(const struct arm64_cpu_capabilities *cap);

/* The entry's test on the calling CPU; the caller keeps itself on one CPU. */
bool this_cpu_has_cap(unsigned int n);
/* The entry's test on the sanitised values (false without an entry). */
bool __system_matches_cap(unsigned int n);

void init_cpu_hwcaps_indirect_list_from_array(const struct arm64_cpu_capabilities *caps);
void update_cpu_capabilities(u16 scope_mask);
void enable_cpu_capabilities(u16 scope_mask);
/* The local CPU against the system's capabilities; refuses the CPU on a conflict. */
void verify_local_cpu_caps(u16 scope_mask);

/* Each secondary CPU, early in its start-up (may not return). */
void check_local_cpu_capabilities(void);
/* Once, when the boot-time CPUs are up: the capabilities become final. */
void setup_cpu_features(void);
}

/* What a CPU must do when the checks refuse it. */
enum cpu_caps_verdict {
	CPU_CAPS_OK,
	CPU_CAPS_REFUSE,	// the CPU does not come up
	CPU_CAPS_PANIC,		// the system cannot go on with it
};

/* The checks of a late CPU without acting on the verdict (the tests' way in). */
enum cpu_caps_verdict __verify_local_cpu_caps(u16 scope_mask);
enum cpu_caps_verdict verify_local_elf_hwcaps(void);
enum cpu_caps_verdict verify_sve_features(void);

/* ------------------------------------------------------ common tests */

/* Whether the kernel unmaps itself while user space runs (page-table isolation). */
static inline bool arm64_kernel_unmapped_at_el0(void)
{
	return cpus_have_const_cap(ARM64_FEAT_KPTI);
}

static inline bool system_supports_cnp(void)
{
	return cpus_have_const_cap(ARM64_FEAT_CNP);
}

static inline bool system_supports_fpsimd(void)
{
	return !cpus_have_const_cap(ARM64_FEAT_NO_FPSIMD);
}

static inline bool system_supports_sve(void)
{
	return cpus_have_const_cap(ARM64_FEAT_SVE);
}

static inline bool system_supports_32bit_el0(void)
{
	return cpus_have_const_cap(ARM64_FEAT_32BIT_EL0);
}

static inline bool system_uses_irq_prio_masking(void)
{
	return cpus_have_const_cap(ARM64_FEAT_IRQ_PRIO_MASKING);
}
