/*
 * Taking A64 instructions apart and putting fields back: registers,
 * immediates, branch and ADRP offsets, the encoding class and the tests
 * that decide whether an instruction may be stepped out of line or
 * relocated. The generators (insn_gen.cpp) are built from these encoders.
 */
#include <asm/insn.h>
#include <tovek/bug.h>
#include <tovek/printk.h>

/* Bits 28-25 (op0) index this table. */
static constexpr enum aarch64_insn_encoding_class aarch64_insn_encoding_class[16] = {
	AARCH64_INSN_CLS_UNKNOWN, AARCH64_INSN_CLS_UNKNOWN, AARCH64_INSN_CLS_UNKNOWN,
	AARCH64_INSN_CLS_UNKNOWN, AARCH64_INSN_CLS_LDST, AARCH64_INSN_CLS_DP_REG,
	AARCH64_INSN_CLS_LDST, AARCH64_INSN_CLS_DP_FPSIMD, AARCH64_INSN_CLS_DP_IMM,
	AARCH64_INSN_CLS_DP_IMM, AARCH64_INSN_CLS_BR_SYS, AARCH64_INSN_CLS_BR_SYS,
	AARCH64_INSN_CLS_LDST, AARCH64_INSN_CLS_DP_REG, AARCH64_INSN_CLS_LDST,
	AARCH64_INSN_CLS_DP_FPSIMD,
};

extern "C" enum aarch64_insn_encoding_class aarch64_get_insn_class(u32 insn)
{
	return aarch64_insn_encoding_class[(insn >> 25) & 0xf];
}

/* ------------------------------------------------------- classification */

static bool insn_is_b_bl(u32 insn)
{
	return (insn & 0x7c000000) == 0x14000000;
}

/* CBZ, CBNZ, TBZ and TBNZ. */
static bool insn_is_compare_or_test_branch(u32 insn)
{
	return (insn & 0x7c000000) == 0x34000000;
}

static bool insn_is_cbz_cbnz(u32 insn)
{
	return (insn & 0x7e000000) == 0x34000000;
}

static bool insn_is_tbz_tbnz(u32 insn)
{
	return (insn & 0x7e000000) == 0x36000000;
}

static bool insn_is_bcond(u32 insn)
{
	return (insn & 0xff000010) == 0x54000000;
}

static bool insn_is_adrp(u32 insn)
{
	return (insn & 0x9f000000) == 0x90000000;
}

extern "C" bool aarch64_insn_is_branch_imm(u32 insn)
{
	return insn_is_b_bl(insn) || insn_is_compare_or_test_branch(insn) || insn_is_bcond(insn);
}

extern "C" bool aarch64_insn_is_branch(u32 insn)
{
	bool is_ret = (insn & 0xfffffc1f) == 0xd65f0000;
	bool is_br_blr = (insn & 0xffdffc1f) == 0xd61f0000;

	return aarch64_insn_is_branch_imm(insn) || is_ret || is_br_blr;
}

/* PC-relative forms: they compute a wrong address when run anywhere else. */
extern "C" bool aarch64_insn_uses_literal(u32 insn)
{
	bool is_ldr_literal = (insn & 0x3f000000) == 0x18000000;	// LDR, LDRSW and PRFM (literal)
	bool is_adr_adrp = (insn & 0x1f000000) == 0x10000000;

	return is_ldr_literal || is_adr_adrp;
}

/* Hints that behave the same when executed from a single-step slot. */
static constexpr u32 steppable_hints[] = {
	AARCH64_INSN_HINT_NOP,
	AARCH64_INSN_HINT_XPACLRI,
	AARCH64_INSN_HINT_PACIA_1716,
	AARCH64_INSN_HINT_PACIB_1716,
	AARCH64_INSN_HINT_AUTIA_1716,
	AARCH64_INSN_HINT_AUTIB_1716,
	AARCH64_INSN_HINT_PACIAZ,
	AARCH64_INSN_HINT_PACIASP,
	AARCH64_INSN_HINT_PACIBZ,
	AARCH64_INSN_HINT_PACIBSP,
	AARCH64_INSN_HINT_AUTIAZ,
	AARCH64_INSN_HINT_AUTIASP,
	AARCH64_INSN_HINT_AUTIBZ,
	AARCH64_INSN_HINT_AUTIBSP,
	AARCH64_INSN_HINT_BTI,
	AARCH64_INSN_HINT_BTIC,
	AARCH64_INSN_HINT_BTIJ,
	AARCH64_INSN_HINT_BTIJC,
};

extern "C" bool aarch64_insn_is_steppable_hint(u32 insn)
{
	if ((insn & 0xfffff01f) != 0xd503201f)
		return false;

	for (u32 hint : steppable_hints) {
		if ((insn & 0xfe0) == hint)
			return true;
	}
	return false;
}

/* --------------------------------------------------------------- fields */

struct imm_field {
	u32 mask;
	int shift;
};

/* Width mask and position of each plain immediate type, in enum order; ADR is split. */
static constexpr struct imm_field imm_fields[] = {
	{ 0, 0 },		// ADR
	{ 0x3ffffff, 0 },	// 26
	{ 0x7ffff, 5 },		// 19
	{ 0xffff, 5 },		// 16
	{ 0x3fff, 5 },		// 14
	{ 0xfff, 10 },		// 12
	{ 0x1ff, 12 },		// 9
	{ 0x7f, 15 },		// 7
	{ 0x3f, 10 },		// 6
	{ 0x3f, 10 },		// S
	{ 0x3f, 16 },		// R
	{ 0x1, 22 },		// N
};
static_assert(ARRAY_SIZE(imm_fields) == AARCH64_INSN_IMM_MAX);

/* ADR and ADRP: immlo in bits 30-29, immhi in bits 23-5. */
#define ADR_IMMLO_SHIFT 29
#define ADR_IMMLO_MASK 0x3U
#define ADR_IMMHI_SHIFT 5
#define ADR_IMMHI_MASK 0x7ffffU

extern "C" u64 aarch64_insn_decode_immediate(enum aarch64_insn_imm_type type, u32 insn)
{
	if (type == AARCH64_INSN_IMM_ADR) {
		u32 immlo = (insn >> ADR_IMMLO_SHIFT) & ADR_IMMLO_MASK;
		u32 immhi = (insn >> ADR_IMMHI_SHIFT) & ADR_IMMHI_MASK;
		return (immhi << 2) | immlo;
	}
	if (static_cast<unsigned int>(type) >= AARCH64_INSN_IMM_MAX) {
		pr_err("%s: unknown immediate encoding %d\n", __func__, type);
		return 0;
	}
	return (insn >> imm_fields[type].shift) & imm_fields[type].mask;
}

extern "C" u32 aarch64_insn_encode_immediate(enum aarch64_insn_imm_type type, u32 insn, u64 imm)
{
	if (insn == AARCH64_INSN_FAULT)
		return AARCH64_INSN_FAULT;

	if (type == AARCH64_INSN_IMM_ADR) {
		u32 immlo = static_cast<u32>(imm) & ADR_IMMLO_MASK;
		u32 immhi = static_cast<u32>(imm >> 2) & ADR_IMMHI_MASK;
		insn &= ~((ADR_IMMLO_MASK << ADR_IMMLO_SHIFT) | (ADR_IMMHI_MASK << ADR_IMMHI_SHIFT));
		return insn | (immlo << ADR_IMMLO_SHIFT) | (immhi << ADR_IMMHI_SHIFT);
	}
	if (static_cast<unsigned int>(type) >= AARCH64_INSN_IMM_MAX) {
		pr_err("%s: unknown immediate encoding %d\n", __func__, type);
		return AARCH64_INSN_FAULT;
	}

	const struct imm_field &f = imm_fields[type];
	insn &= ~(f.mask << f.shift);
	return insn | ((static_cast<u32>(imm) & f.mask) << f.shift);
}

/* Position of the 5-bit field of each register type, in enum order. */
static constexpr int reg_shifts[] = {
	0,	// Rt
	5,	// Rn
	10,	// Rt2
	16,	// Rm
	0,	// Rd
	10,	// Ra
	16,	// Rs
};
static_assert(ARRAY_SIZE(reg_shifts) == AARCH64_INSN_REGTYPE_RS + 1);

extern "C" u32 aarch64_insn_decode_register(enum aarch64_insn_register_type type, u32 insn)
{
	// Nothing decodes an Rs field.
	if (static_cast<unsigned int>(type) > AARCH64_INSN_REGTYPE_RA) {
		pr_err("%s: unknown register type encoding %d\n", __func__, type);
		return 0;
	}
	return (insn >> reg_shifts[type]) & 0x1f;
}

extern "C" u32 aarch64_insn_encode_register(enum aarch64_insn_register_type type, u32 insn,
					    enum aarch64_insn_register reg)
{
	if (insn == AARCH64_INSN_FAULT)
		return AARCH64_INSN_FAULT;

	if (static_cast<unsigned int>(reg) > AARCH64_INSN_REG_SP) {
		pr_err("%s: unknown register encoding %d\n", __func__, reg);
		return AARCH64_INSN_FAULT;
	}
	if (static_cast<unsigned int>(type) >= ARRAY_SIZE(reg_shifts)) {
		pr_err("%s: unknown register type encoding %d\n", __func__, type);
		return AARCH64_INSN_FAULT;
	}

	int shift = reg_shifts[type];
	insn &= ~(0x1fU << shift);
	return insn | (static_cast<u32>(reg) << shift);
}

/* The 16-bit o0:op1:CRn:CRm:op2 number of MRS and MSR. */
extern "C" u32 aarch64_insn_extract_system_reg(u32 insn)
{
	return (insn >> 5) & 0xffff;
}

/* insn holds the first half-word of a Thumb instruction. */
extern "C" bool aarch32_insn_is_wide(u32 insn)
{
	return insn >= 0xe800;
}

extern "C" u32 aarch32_insn_extract_reg_num(u32 insn, int offset)
{
	return (insn >> offset) & 0xf;
}

extern "C" u32 aarch32_insn_mcr_extract_opc2(u32 insn)
{
	return (insn >> 5) & 0x7;
}

extern "C" u32 aarch32_insn_mcr_extract_crm(u32 insn)
{
	return insn & 0xf;
}

/* -------------------------------------------------------------- offsets */

static s32 sign_extend32(u32 value, int bits)
{
	int unused = 32 - bits;
	return static_cast<s32>(value << unused) >> unused;
}

extern "C" s32 aarch64_get_branch_offset(u32 insn)
{
	if (insn_is_b_bl(insn))
		return sign_extend32(static_cast<u32>(aarch64_insn_decode_immediate(AARCH64_INSN_IMM_26, insn)) << 2, 28);
	if (insn_is_cbz_cbnz(insn) || insn_is_bcond(insn))
		return sign_extend32(static_cast<u32>(aarch64_insn_decode_immediate(AARCH64_INSN_IMM_19, insn)) << 2, 21);
	if (insn_is_tbz_tbnz(insn))
		return sign_extend32(static_cast<u32>(aarch64_insn_decode_immediate(AARCH64_INSN_IMM_14, insn)) << 2, 16);

	// Callers ask only about branches they recognised.
	BUG();
}

extern "C" u32 aarch64_set_branch_offset(u32 insn, s32 offset)
{
	u64 imm = static_cast<u64>(static_cast<s64>(offset) >> 2);

	if (insn_is_b_bl(insn))
		return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_26, insn, imm);
	if (insn_is_cbz_cbnz(insn) || insn_is_bcond(insn))
		return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_19, insn, imm);
	if (insn_is_tbz_tbnz(insn))
		return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_14, insn, imm);

	BUG();
}

extern "C" s32 aarch64_insn_adrp_get_offset(u32 insn)
{
	BUG_ON(!insn_is_adrp(insn));
	u32 pages = static_cast<u32>(aarch64_insn_decode_immediate(AARCH64_INSN_IMM_ADR, insn));
	return sign_extend32(pages, 21) * (1 << 12);
}

extern "C" u32 aarch64_insn_adrp_set_offset(u32 insn, s32 offset)
{
	BUG_ON(!insn_is_adrp(insn));
	return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_ADR, insn,
					     static_cast<u64>(static_cast<s64>(offset) >> 12));
}

/* ------------------------------------------------- AArch32 conditions */

#define PSR_N (1UL << 31)
#define PSR_Z (1UL << 30)
#define PSR_C (1UL << 29)
#define PSR_V (1UL << 28)

static bool n_equals_v(unsigned long pstate)
{
	return !(pstate & PSR_N) == !(pstate & PSR_V);
}

static bool cond_eq(unsigned long pstate) { return pstate & PSR_Z; }
static bool cond_ne(unsigned long pstate) { return !(pstate & PSR_Z); }
static bool cond_cs(unsigned long pstate) { return pstate & PSR_C; }
static bool cond_cc(unsigned long pstate) { return !(pstate & PSR_C); }
static bool cond_mi(unsigned long pstate) { return pstate & PSR_N; }
static bool cond_pl(unsigned long pstate) { return !(pstate & PSR_N); }
static bool cond_vs(unsigned long pstate) { return pstate & PSR_V; }
static bool cond_vc(unsigned long pstate) { return !(pstate & PSR_V); }
static bool cond_hi(unsigned long pstate) { return (pstate & PSR_C) && !(pstate & PSR_Z); }
static bool cond_ls(unsigned long pstate) { return !(pstate & PSR_C) || (pstate & PSR_Z); }
static bool cond_ge(unsigned long pstate) { return n_equals_v(pstate); }
static bool cond_lt(unsigned long pstate) { return !n_equals_v(pstate); }
static bool cond_gt(unsigned long pstate) { return !(pstate & PSR_Z) && n_equals_v(pstate); }
static bool cond_le(unsigned long pstate) { return (pstate & PSR_Z) || !n_equals_v(pstate); }
static bool cond_al(unsigned long pstate) { return true; }

extern "C" {
pstate_check_t *const aarch32_opcode_cond_checks[16] = {
	cond_eq, cond_ne, cond_cs, cond_cc, cond_mi, cond_pl, cond_vs, cond_vc,
	cond_hi, cond_ls, cond_ge, cond_lt, cond_gt, cond_le, cond_al, cond_al,
};
}
