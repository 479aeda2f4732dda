/*
 * The A64 encoder and decoder against the assembler: every expected word
 * below is what the toolchain's assembler produces for the instruction in
 * the comment, so a wrong field or base encoding shows as a mismatch.
 */
#include <asm/insn.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/string.h>

namespace {

constexpr unsigned long PC = 0xffff800008100000UL;

using R = enum aarch64_insn_register;
constexpr auto V32 = AARCH64_INSN_VARIANT_32BIT;
constexpr auto V64 = AARCH64_INSN_VARIANT_64BIT;

R reg(int n)
{
	return static_cast<R>(n);
}

struct gen_case {
	const char *asm_text;
	u32 (*gen)(void);
	u32 expect;
};

const gen_case gen_cases[] = {
	// Branches.
	{ "b .+8", [] { return aarch64_insn_gen_branch_imm(PC, PC + 8, AARCH64_INSN_BRANCH_NOLINK); }, 0x14000002 },
	{ "b .-0x8000000+4", [] { return aarch64_insn_gen_branch_imm(PC, PC - 0x8000000 + 4, AARCH64_INSN_BRANCH_NOLINK); }, 0x16000001 },
	{ "b .-0x8000000", [] { return aarch64_insn_gen_branch_imm(PC, PC - 0x8000000, AARCH64_INSN_BRANCH_NOLINK); }, 0x16000000 },
	{ "bl .+0x7fffffc", [] { return aarch64_insn_gen_branch_imm(PC, PC + 0x7fffffc, AARCH64_INSN_BRANCH_LINK); }, 0x95ffffff },
	{ "bl .-16", [] { return aarch64_insn_gen_branch_imm(PC, PC - 16, AARCH64_INSN_BRANCH_LINK); }, 0x97fffffc },
	{ "cbz w3, .+0x100", [] { return aarch64_insn_gen_comp_branch_imm(PC, PC + 0x100, reg(3), V32, AARCH64_INSN_BRANCH_COMP_ZERO); }, 0x34000803 },
	{ "cbnz x7, .-4", [] { return aarch64_insn_gen_comp_branch_imm(PC, PC - 4, reg(7), V64, AARCH64_INSN_BRANCH_COMP_NONZERO); }, 0xb5ffffe7 },
	{ "b.ne .+0xffffc", [] { return aarch64_insn_gen_cond_branch_imm(PC, PC + 0xffffc, AARCH64_INSN_COND_NE); }, 0x547fffe1 },
	{ "b.al .-0x100000", [] { return aarch64_insn_gen_cond_branch_imm(PC, PC - 0x100000, AARCH64_INSN_COND_AL); }, 0x5480000e },
	{ "br x5", [] { return aarch64_insn_gen_branch_reg(reg(5), AARCH64_INSN_BRANCH_NOLINK); }, 0xd61f00a0 },
	{ "blr x30", [] { return aarch64_insn_gen_branch_reg(AARCH64_INSN_REG_LR, AARCH64_INSN_BRANCH_LINK); }, 0xd63f03c0 },
	{ "ret", [] { return aarch64_insn_gen_branch_reg(AARCH64_INSN_REG_LR, AARCH64_INSN_BRANCH_RETURN); }, 0xd65f03c0 },
	// Hints.
	{ "nop", [] { return aarch64_insn_gen_nop(); }, 0xd503201f },
	{ "yield", [] { return aarch64_insn_gen_hint(AARCH64_INSN_HINT_YIELD); }, 0xd503203f },
	{ "csdb", [] { return aarch64_insn_gen_hint(AARCH64_INSN_HINT_CSDB); }, 0xd503229f },
	{ "bti c", [] { return aarch64_insn_gen_hint(AARCH64_INSN_HINT_BTIC); }, 0xd503245f },
	{ "paciasp", [] { return aarch64_insn_gen_hint(AARCH64_INSN_HINT_PACIASP); }, 0xd503233f },
	// Loads and stores; the register offset is a byte count (no scaling).
	{ "ldrb w1, [x2, x3]", [] { return aarch64_insn_gen_load_store_reg(reg(1), reg(2), reg(3), AARCH64_INSN_SIZE_8, AARCH64_INSN_LDST_LOAD_REG_OFFSET); }, 0x38636841 },
	{ "ldrh w1, [x2, x3]", [] { return aarch64_insn_gen_load_store_reg(reg(1), reg(2), reg(3), AARCH64_INSN_SIZE_16, AARCH64_INSN_LDST_LOAD_REG_OFFSET); }, 0x78636841 },
	{ "ldr w1, [x2, x3]", [] { return aarch64_insn_gen_load_store_reg(reg(1), reg(2), reg(3), AARCH64_INSN_SIZE_32, AARCH64_INSN_LDST_LOAD_REG_OFFSET); }, 0xb8636841 },
	{ "ldr x1, [sp, x3]", [] { return aarch64_insn_gen_load_store_reg(reg(1), AARCH64_INSN_REG_SP, reg(3), AARCH64_INSN_SIZE_64, AARCH64_INSN_LDST_LOAD_REG_OFFSET); }, 0xf8636be1 },
	{ "str x29, [x4, x5]", [] { return aarch64_insn_gen_load_store_reg(AARCH64_INSN_REG_FP, reg(4), reg(5), AARCH64_INSN_SIZE_64, AARCH64_INSN_LDST_STORE_REG_OFFSET); }, 0xf825689d },
	{ "strb w0, [x1, x2]", [] { return aarch64_insn_gen_load_store_reg(reg(0), reg(1), reg(2), AARCH64_INSN_SIZE_8, AARCH64_INSN_LDST_STORE_REG_OFFSET); }, 0x38226820 },
	{ "ldp w1, w2, [x3, #-256]!", [] { return aarch64_insn_gen_load_store_pair(reg(1), reg(2), reg(3), -256, V32, AARCH64_INSN_LDST_LOAD_PAIR_PRE_INDEX); }, 0x29e00861 },
	{ "stp x29, x30, [sp, #-16]!", [] { return aarch64_insn_gen_load_store_pair(AARCH64_INSN_REG_FP, AARCH64_INSN_REG_LR, AARCH64_INSN_REG_SP, -16, V64, AARCH64_INSN_LDST_STORE_PAIR_PRE_INDEX); }, 0xa9bf7bfd },
	{ "ldp x29, x30, [sp], #16", [] { return aarch64_insn_gen_load_store_pair(AARCH64_INSN_REG_FP, AARCH64_INSN_REG_LR, AARCH64_INSN_REG_SP, 16, V64, AARCH64_INSN_LDST_LOAD_PAIR_POST_INDEX); }, 0xa8c17bfd },
	{ "stp x19, x20, [x0], #504", [] { return aarch64_insn_gen_load_store_pair(reg(19), reg(20), reg(0), 504, V64, AARCH64_INSN_LDST_STORE_PAIR_POST_INDEX); }, 0xa89fd013 },
	{ "ldxr x1, [x2]", [] { return aarch64_insn_gen_load_store_ex(reg(1), reg(2), AARCH64_INSN_REG_ZR, AARCH64_INSN_SIZE_64, AARCH64_INSN_LDST_LOAD_EX); }, 0xc85f7c41 },
	{ "ldxr w1, [x2]", [] { return aarch64_insn_gen_load_store_ex(reg(1), reg(2), AARCH64_INSN_REG_ZR, AARCH64_INSN_SIZE_32, AARCH64_INSN_LDST_LOAD_EX); }, 0x885f7c41 },
	{ "stxr w3, w4, [x5]", [] { return aarch64_insn_gen_load_store_ex(reg(4), reg(5), reg(3), AARCH64_INSN_SIZE_32, AARCH64_INSN_LDST_STORE_EX); }, 0x88037ca4 },
	{ "ldadd w1, w2, [x3]", [] { return aarch64_insn_gen_ldadd(reg(2), reg(3), reg(1), AARCH64_INSN_SIZE_32); }, 0xb8210062 },
	{ "ldadd x4, x5, [x6]", [] { return aarch64_insn_gen_ldadd(reg(5), reg(6), reg(4), AARCH64_INSN_SIZE_64); }, 0xf82400c5 },
	{ "stadd x7, [x8]", [] { return aarch64_insn_gen_stadd(reg(8), reg(7), AARCH64_INSN_SIZE_64); }, 0xf827011f },
	{ "prfm pldl1keep, [x9]", [] { return aarch64_insn_gen_prefetch(reg(9), AARCH64_INSN_PRFM_TYPE_PLD, AARCH64_INSN_PRFM_TARGET_L1, AARCH64_INSN_PRFM_POLICY_KEEP); }, 0xf9800120 },
	{ "prfm pstl3strm, [x1]", [] { return aarch64_insn_gen_prefetch(reg(1), AARCH64_INSN_PRFM_TYPE_PST, AARCH64_INSN_PRFM_TARGET_L3, AARCH64_INSN_PRFM_POLICY_STRM); }, 0xf9800035 },
	// Arithmetic with an immediate.
	{ "add x1, x2, #0xfff", [] { return aarch64_insn_gen_add_sub_imm(reg(1), reg(2), 0xfff, V64, AARCH64_INSN_ADSB_ADD); }, 0x913ffc41 },
	{ "add w3, w4, #0x1000", [] { return aarch64_insn_gen_add_sub_imm(reg(3), reg(4), 0x1000, V32, AARCH64_INSN_ADSB_ADD); }, 0x11400483 },
	{ "subs x5, x6, #0xfff000", [] { return aarch64_insn_gen_add_sub_imm(reg(5), reg(6), 0xfff000, V64, AARCH64_INSN_ADSB_SUB_SETFLAGS); }, 0xf17ffcc5 },
	{ "cmp x7, #1", [] { return aarch64_insn_gen_add_sub_imm(AARCH64_INSN_REG_ZR, reg(7), 1, V64, AARCH64_INSN_ADSB_SUB_SETFLAGS); }, 0xf10004ff },
	{ "bfm x0, x1, #3, #60", [] { return aarch64_insn_gen_bitfield(reg(0), reg(1), 3, 60, V64, AARCH64_INSN_BITFIELD_MOVE); }, 0xb343f020 },
	{ "ubfm w2, w3, #31, #0", [] { return aarch64_insn_gen_bitfield(reg(2), reg(3), 31, 0, V32, AARCH64_INSN_BITFIELD_MOVE_UNSIGNED); }, 0x531f0062 },
	{ "sbfm x4, x5, #1, #63", [] { return aarch64_insn_gen_bitfield(reg(4), reg(5), 1, 63, V64, AARCH64_INSN_BITFIELD_MOVE_SIGNED); }, 0x9341fca4 },
	{ "movz x1, #0x1234", [] { return aarch64_insn_gen_movewide(reg(1), 0x1234, 0, V64, AARCH64_INSN_MOVEWIDE_ZERO); }, 0xd2824681 },
	{ "movz x2, #0xbeef, lsl #48", [] { return aarch64_insn_gen_movewide(reg(2), 0xbeef, 48, V64, AARCH64_INSN_MOVEWIDE_ZERO); }, 0xd2f7dde2 },
	{ "movk w3, #0xffff, lsl #16", [] { return aarch64_insn_gen_movewide(reg(3), 0xffff, 16, V32, AARCH64_INSN_MOVEWIDE_KEEP); }, 0x72bfffe3 },
	{ "movn x4, #0, lsl #32", [] { return aarch64_insn_gen_movewide(reg(4), 0, 32, V64, AARCH64_INSN_MOVEWIDE_INVERSE); }, 0x92c00004 },
	// Register operations.
	{ "add x1, x2, x3, lsl #63", [] { return aarch64_insn_gen_add_sub_shifted_reg(reg(1), reg(2), reg(3), 63, V64, AARCH64_INSN_ADSB_ADD); }, 0x8b03fc41 },
	{ "sub w4, w5, w6, lsl #31", [] { return aarch64_insn_gen_add_sub_shifted_reg(reg(4), reg(5), reg(6), 31, V32, AARCH64_INSN_ADSB_SUB); }, 0x4b067ca4 },
	{ "adds x7, x8, x9", [] { return aarch64_insn_gen_add_sub_shifted_reg(reg(7), reg(8), reg(9), 0, V64, AARCH64_INSN_ADSB_ADD_SETFLAGS); }, 0xab090107 },
	{ "subs w10, w11, w12, lsl #1", [] { return aarch64_insn_gen_add_sub_shifted_reg(reg(10), reg(11), reg(12), 1, V32, AARCH64_INSN_ADSB_SUB_SETFLAGS); }, 0x6b0c056a },
	{ "rev16 w1, w2", [] { return aarch64_insn_gen_data1(reg(1), reg(2), V32, AARCH64_INSN_DATA1_REVERSE_16); }, 0x5ac00441 },
	{ "rev w3, w4", [] { return aarch64_insn_gen_data1(reg(3), reg(4), V32, AARCH64_INSN_DATA1_REVERSE_32); }, 0x5ac00883 },
	{ "rev32 x5, x6", [] { return aarch64_insn_gen_data1(reg(5), reg(6), V64, AARCH64_INSN_DATA1_REVERSE_32); }, 0xdac008c5 },
	{ "rev x7, x8", [] { return aarch64_insn_gen_data1(reg(7), reg(8), V64, AARCH64_INSN_DATA1_REVERSE_64); }, 0xdac00d07 },
	{ "udiv x1, x2, x3", [] { return aarch64_insn_gen_data2(reg(1), reg(2), reg(3), V64, AARCH64_INSN_DATA2_UDIV); }, 0x9ac30841 },
	{ "sdiv w4, w5, w6", [] { return aarch64_insn_gen_data2(reg(4), reg(5), reg(6), V32, AARCH64_INSN_DATA2_SDIV); }, 0x1ac60ca4 },
	{ "lslv x7, x8, x9", [] { return aarch64_insn_gen_data2(reg(7), reg(8), reg(9), V64, AARCH64_INSN_DATA2_LSLV); }, 0x9ac92107 },
	{ "lsrv w1, w2, w3", [] { return aarch64_insn_gen_data2(reg(1), reg(2), reg(3), V32, AARCH64_INSN_DATA2_LSRV); }, 0x1ac32441 },
	{ "asrv x4, x5, x6", [] { return aarch64_insn_gen_data2(reg(4), reg(5), reg(6), V64, AARCH64_INSN_DATA2_ASRV); }, 0x9ac628a4 },
	{ "rorv w7, w8, w9", [] { return aarch64_insn_gen_data2(reg(7), reg(8), reg(9), V32, AARCH64_INSN_DATA2_RORV); }, 0x1ac92d07 },
	{ "madd x1, x2, x3, x4", [] { return aarch64_insn_gen_data3(reg(1), reg(4), reg(2), reg(3), V64, AARCH64_INSN_DATA3_MADD); }, 0x9b031041 },
	{ "msub w5, w6, w7, w8", [] { return aarch64_insn_gen_data3(reg(5), reg(8), reg(6), reg(7), V32, AARCH64_INSN_DATA3_MSUB); }, 0x1b07a0c5 },
	{ "and x1, x2, x3, lsl #4", [] { return aarch64_insn_gen_logical_shifted_reg(reg(1), reg(2), reg(3), 4, V64, AARCH64_INSN_LOGIC_AND); }, 0x8a031041 },
	{ "bic w1, w2, w3", [] { return aarch64_insn_gen_logical_shifted_reg(reg(1), reg(2), reg(3), 0, V32, AARCH64_INSN_LOGIC_BIC); }, 0x0a230041 },
	{ "orr x4, x5, x6", [] { return aarch64_insn_gen_logical_shifted_reg(reg(4), reg(5), reg(6), 0, V64, AARCH64_INSN_LOGIC_ORR); }, 0xaa0600a4 },
	{ "orn w7, w8, w9, lsl #31", [] { return aarch64_insn_gen_logical_shifted_reg(reg(7), reg(8), reg(9), 31, V32, AARCH64_INSN_LOGIC_ORN); }, 0x2a297d07 },
	{ "eor x10, x11, x12", [] { return aarch64_insn_gen_logical_shifted_reg(reg(10), reg(11), reg(12), 0, V64, AARCH64_INSN_LOGIC_EOR); }, 0xca0c016a },
	{ "eon w13, w14, w15", [] { return aarch64_insn_gen_logical_shifted_reg(reg(13), reg(14), reg(15), 0, V32, AARCH64_INSN_LOGIC_EON); }, 0x4a2f01cd },
	{ "ands x16, x17, x18", [] { return aarch64_insn_gen_logical_shifted_reg(reg(16), reg(17), reg(18), 0, V64, AARCH64_INSN_LOGIC_AND_SETFLAGS); }, 0xea120230 },
	{ "bics w19, w20, w21, lsl #5", [] { return aarch64_insn_gen_logical_shifted_reg(reg(19), reg(20), reg(21), 5, V32, AARCH64_INSN_LOGIC_BIC_SETFLAGS); }, 0x6a351693 },
	{ "extr w1, w2, w3, #31", [] { return aarch64_insn_gen_extr(V32, reg(3), reg(2), reg(1), 31); }, 0x13837c41 },
	{ "extr x4, x5, x6, #63", [] { return aarch64_insn_gen_extr(V64, reg(6), reg(5), reg(4), 63); }, 0x93c6fca4 },
	{ "extr x7, x8, x9, #0", [] { return aarch64_insn_gen_extr(V64, reg(9), reg(8), reg(7), 0); }, 0x93c90107 },
};

} // namespace

KTEST_TABLE(insn, generators_match_the_assembler, gen_cases, c)
{
	u32 insn = c.gen();
	ktest_check(t, __FILE__, __LINE__, insn == c.expect, "%s: 0x%08x, assembler 0x%08x",
		    c.asm_text, insn, c.expect);
}

namespace {

/* The bitmask algorithm: element size, rotation, wrapped runs, and what no bitmask can express. */
struct logical_imm_case {
	enum aarch64_insn_logic_type type;
	enum aarch64_insn_variant variant;
	int rn, rd;
	u64 imm;
	u32 expect;	// AARCH64_INSN_FAULT: not encodable
};

const logical_imm_case logical_imm_cases[] = {
	{ AARCH64_INSN_LOGIC_AND, V64, 1, 0, 0x5555555555555555ULL, 0x9200f020 },	// esz 2
	{ AARCH64_INSN_LOGIC_ORR, V32, 3, 2, 0xf0f0f0f0ULL, 0x3204cc62 },		// esz 8, immr 4
	{ AARCH64_INSN_LOGIC_EOR, V64, 5, 4, 0x0000ffff0000ffffULL, 0xd2003ca4 },	// esz 32
	{ AARCH64_INSN_LOGIC_AND_SETFLAGS, V32, 7, 6, 1, 0x720000e6 },
	{ AARCH64_INSN_LOGIC_AND, V64, 9, 8, 0x8000000000000001ULL, 0x92410528 },	// wraps round
	{ AARCH64_INSN_LOGIC_ORR, V64, 11, 10, 0xfffffffffffffffeULL, 0xb27ff96a },
	{ AARCH64_INSN_LOGIC_EOR, V32, 13, 12, 0x80000001ULL, 0x520105ac },
	{ AARCH64_INSN_LOGIC_AND, V64, 15, 14, 0x00ff00ff00ff00ffULL, 0x92009dee },	// esz 16
	{ AARCH64_INSN_LOGIC_AND, V64, 1, 0, 0, AARCH64_INSN_FAULT },
	{ AARCH64_INSN_LOGIC_AND, V64, 1, 0, ~0ULL, AARCH64_INSN_FAULT },
	{ AARCH64_INSN_LOGIC_AND, V32, 1, 0, 0xffffffffULL, AARCH64_INSN_FAULT },
	{ AARCH64_INSN_LOGIC_AND, V32, 1, 0, 0x100000000ULL, AARCH64_INSN_FAULT },	// above 32 bits
	{ AARCH64_INSN_LOGIC_AND, V32, 1, 0, 0x5, AARCH64_INSN_FAULT },		// two runs
	{ AARCH64_INSN_LOGIC_ORR, V64, 1, 0, 0x0000000100000003ULL, AARCH64_INSN_FAULT },
	{ AARCH64_INSN_LOGIC_BIC, V64, 1, 0, 0xff, AARCH64_INSN_FAULT },		// no immediate form
};

} // namespace

KTEST_TABLE(insn, logical_immediates, logical_imm_cases, c)
{
	EXPECT_EQ(aarch64_insn_gen_logical_immediate(c.type, c.variant, reg(c.rn), reg(c.rd), c.imm), c.expect);
}

namespace {

/* Offsets of assembled branches, read back and written again. */
struct branch_case {
	const char *asm_text;
	u32 insn;
	s32 offset;
};

const branch_case branch_cases[] = {
	{ "b .+8", 0x14000002, 8 },
	{ "b .-0x8000000+4", 0x16000001, -0x8000000 + 4 },
	{ "bl .+0x7fffffc", 0x95ffffff, 0x7fffffc },
	{ "cbz w3, .+0x100", 0x34000803, 0x100 },
	{ "cbnz x7, .-4", 0xb5ffffe7, -4 },
	{ "b.ne .+0xffffc", 0x547fffe1, 0xffffc },
	{ "b.al .-0x100000", 0x5480000e, -0x100000 },
	{ "tbz w1, #3, .+0x40", 0x36180201, 0x40 },
	{ "tbnz x2, #40, .-0x8000", 0xb7440002, -0x8000 },
};

} // namespace

KTEST_TABLE(insn, branch_offsets_round_trip, branch_cases, c)
{
	EXPECT_TRUE(aarch64_insn_is_branch_imm(c.insn));
	EXPECT_EQ(aarch64_get_branch_offset(c.insn), c.offset);
	// The same instruction with its offset cleared, then set again.
	u32 zeroed = aarch64_set_branch_offset(c.insn, 0);
	EXPECT_EQ(aarch64_get_branch_offset(zeroed), 0);
	EXPECT_EQ(aarch64_set_branch_offset(zeroed, c.offset), c.insn);
}

KTEST(insn, adr_and_adrp_immediates_round_trip)
{
	// adr x1, .+0x12345 and adr x2, .-1
	EXPECT_EQ(aarch64_insn_decode_immediate(AARCH64_INSN_IMM_ADR, 0x30091a21), 0x12345u);
	EXPECT_EQ(aarch64_insn_encode_immediate(AARCH64_INSN_IMM_ADR, 0x10000001, 0x12345), 0x30091a21u);
	EXPECT_EQ(aarch64_insn_decode_immediate(AARCH64_INSN_IMM_ADR, 0x70ffffe2), 0x1fffffu);
	EXPECT_EQ(aarch64_insn_encode_immediate(AARCH64_INSN_IMM_ADR, 0x10000002, static_cast<u64>(-1)), 0x70ffffe2u);
	EXPECT_TRUE(aarch64_insn_uses_literal(0x30091a21));

	// adrp x3, .+0x12345000, and the same page distance backwards.
	const u32 adrp = 0xb0091a23;
	EXPECT_EQ(aarch64_insn_adrp_get_offset(adrp), 0x12345000);
	EXPECT_EQ(aarch64_insn_adrp_set_offset(0x90000003, 0x12345000), adrp);
	u32 back = aarch64_insn_adrp_set_offset(adrp, -0x12345000);
	EXPECT_EQ(aarch64_insn_adrp_get_offset(back), -0x12345000);
	EXPECT_EQ(aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RD, back), 3u);
	EXPECT_TRUE(aarch64_insn_uses_literal(adrp));
}

KTEST(insn, movewide_immediate_and_registers_round_trip)
{
	// movk w3, #0xffff, lsl #16; stp x19, x20, [x0], #504; madd x1, x2, x3, x4
	EXPECT_EQ(aarch64_insn_decode_immediate(AARCH64_INSN_IMM_16, 0x72bfffe3), 0xffffu);
	EXPECT_EQ(aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RD, 0x72bfffe3), 3u);
	EXPECT_EQ(aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RT, 0xa89fd013), 19u);
	EXPECT_EQ(aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RT2, 0xa89fd013), 20u);
	EXPECT_EQ(aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RN, 0xa89fd013), 0u);
	EXPECT_EQ(aarch64_insn_decode_immediate(AARCH64_INSN_IMM_7, 0xa89fd013), 63u);
	EXPECT_EQ(aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RA, 0x9b031041), 4u);
	EXPECT_EQ(aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RM, 0x9b031041), 3u);

	// Replacing every field of a fully set instruction gives back the assembler's word.
	u32 insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RD, 0xffffffff, reg(3));
	insn = aarch64_insn_encode_immediate(AARCH64_INSN_IMM_16, insn, 0xffff);
	EXPECT_EQ(insn & 0x001fffff, 0x72bfffe3u & 0x001fffff);
}

KTEST(insn, field_encoders_pass_the_fault_through)
{
	EXPECT_EQ(aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RT, AARCH64_INSN_FAULT, reg(1)), AARCH64_INSN_FAULT);
	EXPECT_EQ(aarch64_insn_encode_immediate(AARCH64_INSN_IMM_12, AARCH64_INSN_FAULT, 1), AARCH64_INSN_FAULT);

	ktest_capture_start();
	EXPECT_EQ(aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RT, 0xd503201f, reg(32)), AARCH64_INSN_FAULT);
	EXPECT_EQ(aarch64_insn_encode_immediate(AARCH64_INSN_IMM_MAX, 0xd503201f, 1), AARCH64_INSN_FAULT);
	EXPECT_EQ(aarch64_insn_decode_immediate(AARCH64_INSN_IMM_MAX, 0xd503201f), 0u);
	EXPECT_EQ(aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RS, 0xd503201f), 0u);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("aarch64_insn_encode_register: unknown register encoding 32"), 1);
	EXPECT_EQ(ktest_capture_count("aarch64_insn_encode_immediate: unknown immediate encoding 12"), 1);
	EXPECT_EQ(ktest_capture_count("aarch64_insn_decode_immediate: unknown immediate encoding 12"), 1);
	EXPECT_EQ(ktest_capture_count("aarch64_insn_decode_register: unknown register type encoding 6"), 1);
	// A fault instruction from a bad register stays one through the rest of a chain.
	u32 chain = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RN, AARCH64_INSN_FAULT, reg(2));
	EXPECT_EQ(aarch64_insn_encode_immediate(AARCH64_INSN_IMM_12, chain, 0), AARCH64_INSN_FAULT);
}

namespace {

/* Operands no instruction can carry: the fault instruction and the generator's own error. */
struct invalid_case {
	u32 (*gen)(void);
	const char *message;
};

const invalid_case invalid_cases[] = {
	{ [] { return aarch64_insn_gen_branch_imm(PC, PC + 0x8000000, AARCH64_INSN_BRANCH_NOLINK); },
	  "aarch64_insn_gen_branch_imm: offset out of range" },
	{ [] { return aarch64_insn_gen_branch_imm(PC, PC - 0x8000004, AARCH64_INSN_BRANCH_LINK); },
	  "aarch64_insn_gen_branch_imm: offset out of range" },
	{ [] { return aarch64_insn_gen_branch_imm(PC + 2, PC + 8, AARCH64_INSN_BRANCH_NOLINK); },
	  "aarch64_insn_gen_branch_imm: A64 instructions must be word aligned" },
	{ [] { return aarch64_insn_gen_branch_imm(PC, PC + 8, AARCH64_INSN_BRANCH_RETURN); },
	  "aarch64_insn_gen_branch_imm: unknown branch encoding 2" },
	{ [] { return aarch64_insn_gen_cond_branch_imm(PC, PC + 6, AARCH64_INSN_COND_EQ); },
	  "aarch64_insn_gen_cond_branch_imm: A64 instructions must be word aligned" },
	{ [] { return aarch64_insn_gen_cond_branch_imm(PC, PC + 0x100000, AARCH64_INSN_COND_EQ); },
	  "aarch64_insn_gen_cond_branch_imm: offset out of range" },
	{ [] { return aarch64_insn_gen_cond_branch_imm(PC, PC + 8, static_cast<enum aarch64_insn_condition>(15)); },
	  "aarch64_insn_gen_cond_branch_imm: unknown condition encoding 15" },
	{ [] { return aarch64_insn_gen_comp_branch_imm(PC, PC - 0x100004, reg(1), V64, AARCH64_INSN_BRANCH_COMP_ZERO); },
	  "aarch64_insn_gen_comp_branch_imm: offset out of range" },
	{ [] { return aarch64_insn_gen_comp_branch_imm(PC, PC + 8, reg(1), static_cast<enum aarch64_insn_variant>(2), AARCH64_INSN_BRANCH_COMP_ZERO); },
	  "aarch64_insn_gen_comp_branch_imm: unknown variant encoding 2" },
	{ [] { return aarch64_insn_gen_load_store_reg(reg(1), reg(2), reg(3), static_cast<enum aarch64_insn_size_type>(4), AARCH64_INSN_LDST_LOAD_REG_OFFSET); },
	  "aarch64_insn_gen_load_store_reg: unknown size encoding 4" },
	{ [] { return aarch64_insn_gen_load_store_reg(reg(1), reg(2), reg(3), AARCH64_INSN_SIZE_64, AARCH64_INSN_LDST_LOAD_EX); },
	  "aarch64_insn_gen_load_store_reg: unknown load/store encoding 6" },
	{ [] { return aarch64_insn_gen_load_store_pair(reg(1), reg(2), reg(3), 508, V64, AARCH64_INSN_LDST_LOAD_PAIR_PRE_INDEX); },
	  "aarch64_insn_gen_load_store_pair: offset must be multiples of 8 in the range of [-512, 504] 508" },
	{ [] { return aarch64_insn_gen_load_store_pair(reg(1), reg(2), reg(3), 256, V32, AARCH64_INSN_LDST_STORE_PAIR_POST_INDEX); },
	  "aarch64_insn_gen_load_store_pair: offset must be multiples of 4 in the range of [-256, 252] 256" },
	{ [] { return aarch64_insn_gen_load_store_ex(reg(1), reg(2), reg(3), AARCH64_INSN_SIZE_64, AARCH64_INSN_LDST_LOAD_REG_OFFSET); },
	  "aarch64_insn_gen_load_store_ex: unknown load/store exclusive encoding 0" },
	{ [] { return aarch64_insn_gen_ldadd(reg(1), reg(2), reg(3), AARCH64_INSN_SIZE_16); },
	  "aarch64_insn_gen_ldadd: unimplemented size encoding 1" },
	{ [] { return aarch64_insn_gen_prefetch(reg(1), static_cast<enum aarch64_insn_prfm_type>(3), AARCH64_INSN_PRFM_TARGET_L1, AARCH64_INSN_PRFM_POLICY_KEEP); },
	  "aarch64_insn_gen_prefetch: unknown prfm type encoding 3" },
	{ [] { return aarch64_insn_gen_add_sub_imm(reg(1), reg(2), 0x1001, V64, AARCH64_INSN_ADSB_ADD); },
	  "aarch64_insn_gen_add_sub_imm: invalid immediate encoding 4097" },
	{ [] { return aarch64_insn_gen_add_sub_imm(reg(1), reg(2), 0x1000000, V64, AARCH64_INSN_ADSB_ADD); },
	  "aarch64_insn_gen_add_sub_imm: invalid immediate encoding 16777216" },
	{ [] { return aarch64_insn_gen_add_sub_imm(reg(1), reg(2), -1, V64, AARCH64_INSN_ADSB_ADD); },
	  "aarch64_insn_gen_add_sub_imm: invalid immediate encoding -1" },
	{ [] { return aarch64_insn_gen_bitfield(reg(1), reg(2), 32, 0, V32, AARCH64_INSN_BITFIELD_MOVE); },
	  "aarch64_insn_gen_bitfield: invalid immr encoding 32" },
	{ [] { return aarch64_insn_gen_bitfield(reg(1), reg(2), 0, 64, V64, AARCH64_INSN_BITFIELD_MOVE); },
	  "aarch64_insn_gen_bitfield: invalid imms encoding 64" },
	{ [] { return aarch64_insn_gen_movewide(reg(1), 1, 32, V32, AARCH64_INSN_MOVEWIDE_ZERO); },
	  "aarch64_insn_gen_movewide: invalid shift encoding 32" },
	{ [] { return aarch64_insn_gen_movewide(reg(1), 1, 8, V64, AARCH64_INSN_MOVEWIDE_ZERO); },
	  "aarch64_insn_gen_movewide: invalid shift encoding 8" },
	{ [] { return aarch64_insn_gen_movewide(reg(1), 0x10000, 0, V64, AARCH64_INSN_MOVEWIDE_KEEP); },
	  "aarch64_insn_gen_movewide: invalid immediate encoding 65536" },
	{ [] { return aarch64_insn_gen_add_sub_shifted_reg(reg(1), reg(2), reg(3), 32, V32, AARCH64_INSN_ADSB_ADD); },
	  "aarch64_insn_gen_add_sub_shifted_reg: invalid shift encoding 32" },
	{ [] { return aarch64_insn_gen_data1(reg(1), reg(2), V32, AARCH64_INSN_DATA1_REVERSE_64); },
	  "aarch64_insn_gen_data1: invalid variant for reverse64 0" },
	{ [] { return aarch64_insn_gen_data2(reg(1), reg(2), reg(3), V64, static_cast<enum aarch64_insn_data2_type>(6)); },
	  "aarch64_insn_gen_data2: unknown data2 encoding 6" },
	{ [] { return aarch64_insn_gen_logical_shifted_reg(reg(1), reg(2), reg(3), 64, V64, AARCH64_INSN_LOGIC_AND); },
	  "aarch64_insn_gen_logical_shifted_reg: invalid shift encoding 64" },
	{ [] { return aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_ORN, V64, reg(1), reg(2), 0xff); },
	  "aarch64_insn_gen_logical_immediate: unknown logical encoding 3" },
	{ [] { return aarch64_insn_gen_branch_reg(reg(32), AARCH64_INSN_BRANCH_NOLINK); },
	  "aarch64_insn_encode_register: unknown register encoding 32" },
	{ [] { return aarch64_insn_gen_extr(V32, reg(1), reg(2), reg(3), 32); }, nullptr },
};

} // namespace

KTEST_TABLE(insn, invalid_operands_give_the_fault_instruction, invalid_cases, c)
{
	ktest_capture_start();
	u32 insn = c.gen();
	ktest_capture_stop();
	EXPECT_EQ(insn, 0xd4202000u);
	if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
	else
		EXPECT_EQ(ktest_capture_len(), 0u);
}

namespace {

struct class_case {
	const char *asm_text;
	u32 insn;
	enum aarch64_insn_encoding_class cls;
	bool branch_imm, branch, literal, steppable_hint;
};

const class_case class_cases[] = {
	{ "b .+8", 0x14000002, AARCH64_INSN_CLS_BR_SYS, true, true, false, false },
	{ "tbnz x2, #40, .-0x8000", 0xb7440002, AARCH64_INSN_CLS_BR_SYS, true, true, false, false },
	{ "b.ne .+0xffffc", 0x547fffe1, AARCH64_INSN_CLS_BR_SYS, true, true, false, false },
	{ "ret x3", 0xd65f0060, AARCH64_INSN_CLS_BR_SYS, false, true, false, false },
	{ "blr x30", 0xd63f03c0, AARCH64_INSN_CLS_BR_SYS, false, true, false, false },
	{ "nop", 0xd503201f, AARCH64_INSN_CLS_BR_SYS, false, false, false, true },
	{ "paciasp", 0xd503233f, AARCH64_INSN_CLS_BR_SYS, false, false, false, true },
	{ "bti c", 0xd503245f, AARCH64_INSN_CLS_BR_SYS, false, false, false, true },
	{ "yield", 0xd503203f, AARCH64_INSN_CLS_BR_SYS, false, false, false, false },
	{ "csdb", 0xd503229f, AARCH64_INSN_CLS_BR_SYS, false, false, false, false },
	{ "wfi", 0xd503207f, AARCH64_INSN_CLS_BR_SYS, false, false, false, false },
	{ "ldr x1, [sp, x3, lsl #3]", 0xf8637be1, AARCH64_INSN_CLS_LDST, false, false, false, false },
	{ "ldr x0, .+8", 0x58000040, AARCH64_INSN_CLS_LDST, false, false, true, false },
	{ "adr x1, .+0x12345", 0x30091a21, AARCH64_INSN_CLS_DP_IMM, false, false, true, false },
	{ "add x1, x2, #0xfff", 0x913ffc41, AARCH64_INSN_CLS_DP_IMM, false, false, false, false },
	{ "udiv x1, x2, x3", 0x9ac30841, AARCH64_INSN_CLS_DP_REG, false, false, false, false },
	{ "fmov d0, d1", 0x1e604020, AARCH64_INSN_CLS_DP_FPSIMD, false, false, false, false },
	{ "udf #0", 0x00000000, AARCH64_INSN_CLS_UNKNOWN, false, false, false, false },
};

} // namespace

KTEST_TABLE(insn, classification, class_cases, c)
{
	EXPECT_EQ(aarch64_get_insn_class(c.insn), c.cls);
	EXPECT_EQ(aarch64_insn_is_branch_imm(c.insn), c.branch_imm);
	EXPECT_EQ(aarch64_insn_is_branch(c.insn), c.branch);
	EXPECT_EQ(aarch64_insn_uses_literal(c.insn), c.literal);
	EXPECT_EQ(aarch64_insn_is_steppable_hint(c.insn), c.steppable_hint);
}

KTEST(insn, aarch32_fields_and_conditions)
{
	// mrs x1, midr_el1: op0 3, op1 0, CRn 0, CRm 0, op2 0 = 0xc000.
	EXPECT_EQ(aarch64_insn_extract_system_reg(0xd5380001), 0xc000u);
	EXPECT_TRUE(aarch32_insn_is_wide(0xe800));
	EXPECT_FALSE(aarch32_insn_is_wide(0xe7ff));
	// mcr p15, 0, r3, c7, c10, 5: Rt in bits 15-12, opc2 bits 7-5, CRm bits 3-0.
	EXPECT_EQ(aarch32_insn_extract_reg_num(0xee073fba, 12), 3u);
	EXPECT_EQ(aarch32_insn_mcr_extract_opc2(0xee073fba), 5u);
	EXPECT_EQ(aarch32_insn_mcr_extract_crm(0xee073fba), 10u);

	const unsigned long N = 1UL << 31, Z = 1UL << 30, C = 1UL << 29, V = 1UL << 28;
	// Each condition true under the first state and false under the second.
	const struct { int cond; unsigned long yes, no; } conds[] = {
		{ 0, Z, 0 }, { 1, 0, Z }, { 2, C, 0 }, { 3, 0, C }, { 4, N, 0 }, { 5, 0, N },
		{ 6, V, 0 }, { 7, 0, V }, { 8, C, C | Z }, { 9, Z, C }, { 10, N | V, N },
		{ 11, V, N | V }, { 12, 0, Z }, { 13, N, N | V },
	};
	for (const auto &c : conds) {
		EXPECT_TRUE(aarch32_opcode_cond_checks[c.cond](c.yes));
		EXPECT_FALSE(aarch32_opcode_cond_checks[c.cond](c.no));
	}
	EXPECT_TRUE(aarch32_opcode_cond_checks[12](N | V));	// GT: !Z and N == V
	EXPECT_FALSE(aarch32_opcode_cond_checks[12](N));
	EXPECT_TRUE(aarch32_opcode_cond_checks[14](0));
	EXPECT_TRUE(aarch32_opcode_cond_checks[15](N | Z | C | V));
}
