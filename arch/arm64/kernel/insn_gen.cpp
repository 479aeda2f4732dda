/*
 * A64 instruction generators: one per family the kernel emits at run
 * time. An operand that cannot be encoded gives AARCH64_INSN_FAULT and an
 * error naming the generator; a wrong instruction is never produced.
 */
#include <asm/insn.h>
#include <tovek/bitmap.h>
#include <tovek/const.h>
#include <tovek/printk.h>

#define SF_BIT (1U << 31)	// 64-bit operation
#define N_BIT (1U << 22)	// 64-bit bitfield and logical-immediate element

static u32 encode_reg(enum aarch64_insn_register_type type, u32 insn, enum aarch64_insn_register reg)
{
	return aarch64_insn_encode_register(type, insn, reg);
}

static u32 encode_imm(enum aarch64_insn_imm_type type, u32 insn, u64 imm)
{
	return aarch64_insn_encode_immediate(type, insn, imm);
}

/* The sf bit for variant, or false (after the error) for an unknown one. */
static bool variant_bits(const char *fn, enum aarch64_insn_variant variant, u32 *bits)
{
	switch (variant) {
	case AARCH64_INSN_VARIANT_32BIT:
		*bits = 0;
		return true;
	case AARCH64_INSN_VARIANT_64BIT:
		*bits = SF_BIT;
		return true;
	}
	pr_err("%s: unknown variant encoding %d\n", fn, variant);
	return false;
}

/* Register width in bits of variant (which the caller has checked). */
static int variant_width(enum aarch64_insn_variant variant)
{
	return variant == AARCH64_INSN_VARIANT_64BIT ? 64 : 32;
}

/*
 * The byte offset from pc to addr when both are instruction addresses and
 * -range <= offset < range; false after the error otherwise.
 */
static bool branch_offset(const char *fn, unsigned long pc, unsigned long addr, long range, long *offset)
{
	if ((pc & 3) || (addr & 3)) {
		pr_err("%s: A64 instructions must be word aligned\n", fn);
		return false;
	}
	long off = static_cast<long>(addr - pc);
	if (off < -range || off >= range) {
		pr_err("%s: offset out of range\n", fn);
		return false;
	}
	*offset = off;
	return true;
}

/* One operation of a family: its type and its opcode, every operand field clear. */
struct opcode {
	int type;
	u32 insn;
};

/*
 * The opcode of type in a family's table, or AARCH64_INSN_FAULT after the
 * error naming the family (the encoders pass a fault through unchanged).
 */
template <size_t N>
static u32 opcode_of(const char *fn, const char *family, const struct opcode (&ops)[N], int type)
{
	for (const struct opcode &op : ops) {
		if (op.type == type)
			return op.insn;
	}
	pr_err("%s: unknown %s encoding %d\n", fn, family, type);
	return AARCH64_INSN_FAULT;
}

/* The opcode of type with the sf bit of variant, or AARCH64_INSN_FAULT after the error. */
template <size_t N>
static u32 sized_opcode_of(const char *fn, const char *family, const struct opcode (&ops)[N], int type,
			   enum aarch64_insn_variant variant)
{
	u32 insn = opcode_of(fn, family, ops, type);
	u32 sf;

	if (insn == AARCH64_INSN_FAULT || !variant_bits(fn, variant, &sf))
		return AARCH64_INSN_FAULT;
	return insn | sf;
}

/* Rd, Rn and Rm: the registers of a three-register data-processing instruction. */
static u32 encode_rd_rn_rm(u32 insn, enum aarch64_insn_register rd, enum aarch64_insn_register rn,
			   enum aarch64_insn_register rm)
{
	insn = encode_reg(AARCH64_INSN_REGTYPE_RD, insn, rd);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RN, insn, rn);
	return encode_reg(AARCH64_INSN_REGTYPE_RM, insn, rm);
}

/* -------------------------------------------------------------- branches */

static constexpr struct opcode branch_imm_ops[] = {
	{ AARCH64_INSN_BRANCH_NOLINK, 0x14000000 },	// B
	{ AARCH64_INSN_BRANCH_LINK, 0x94000000 },	// BL
};

extern "C" u32 aarch64_insn_gen_branch_imm(unsigned long pc, unsigned long addr,
					   enum aarch64_insn_branch_type type)
{
	long offset;

	if (!branch_offset(__func__, pc, addr, SZ_128M, &offset))
		return AARCH64_INSN_FAULT;

	u32 insn = opcode_of(__func__, "branch", branch_imm_ops, type);
	return encode_imm(AARCH64_INSN_IMM_26, insn, static_cast<u64>(offset >> 2));
}

static constexpr struct opcode comp_branch_ops[] = {
	{ AARCH64_INSN_BRANCH_COMP_ZERO, 0x34000000 },	// CBZ
	{ AARCH64_INSN_BRANCH_COMP_NONZERO, 0x35000000 },	// CBNZ
};

extern "C" u32 aarch64_insn_gen_comp_branch_imm(unsigned long pc, unsigned long addr,
						enum aarch64_insn_register reg,
						enum aarch64_insn_variant variant,
						enum aarch64_insn_branch_type type)
{
	long offset;

	if (!branch_offset(__func__, pc, addr, SZ_1M, &offset))
		return AARCH64_INSN_FAULT;

	u32 insn = sized_opcode_of(__func__, "branch", comp_branch_ops, type, variant);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RT, insn, reg);
	return encode_imm(AARCH64_INSN_IMM_19, insn, static_cast<u64>(offset >> 2));
}

extern "C" u32 aarch64_insn_gen_cond_branch_imm(unsigned long pc, unsigned long addr,
						enum aarch64_insn_condition cond)
{
	long offset;

	if (!branch_offset(__func__, pc, addr, SZ_1M, &offset))
		return AARCH64_INSN_FAULT;

	if (static_cast<unsigned int>(cond) > AARCH64_INSN_COND_AL) {
		pr_err("%s: unknown condition encoding %d\n", __func__, cond);
		return AARCH64_INSN_FAULT;
	}
	u32 insn = 0x54000000 | cond;	// B.cond
	return encode_imm(AARCH64_INSN_IMM_19, insn, static_cast<u64>(offset >> 2));
}

static constexpr struct opcode branch_reg_ops[] = {
	{ AARCH64_INSN_BRANCH_NOLINK, 0xd61f0000 },	// BR
	{ AARCH64_INSN_BRANCH_LINK, 0xd63f0000 },	// BLR
	{ AARCH64_INSN_BRANCH_RETURN, 0xd65f0000 },	// RET
};

extern "C" u32 aarch64_insn_gen_branch_reg(enum aarch64_insn_register reg,
					   enum aarch64_insn_branch_type type)
{
	u32 insn = opcode_of(__func__, "branch", branch_reg_ops, type);

	return encode_reg(AARCH64_INSN_REGTYPE_RN, insn, reg);
}

extern "C" u32 aarch64_insn_gen_hint(enum aarch64_insn_hint_cr_op op)
{
	return 0xd503201f | op;
}

extern "C" u32 aarch64_insn_gen_nop(void)
{
	return aarch64_insn_gen_hint(AARCH64_INSN_HINT_NOP);
}

/* ------------------------------------------------------ loads and stores */

/* Bits 31-30 of a load or store, or false after the error. */
static bool size_bits(const char *fn, enum aarch64_insn_size_type size, u32 *bits)
{
	if (static_cast<unsigned int>(size) > AARCH64_INSN_SIZE_64) {
		pr_err("%s: unknown size encoding %d\n", fn, size);
		return false;
	}
	*bits = static_cast<u32>(size) << 30;
	return true;
}

/*
 * A load or store of type and size with its data register rt and base rn,
 * or AARCH64_INSN_FAULT after the error.
 */
template <size_t N>
static u32 ldst_opcode_of(const char *fn, const char *family, const struct opcode (&ops)[N], int type,
			  enum aarch64_insn_size_type size, enum aarch64_insn_register rt,
			  enum aarch64_insn_register rn)
{
	u32 insn = opcode_of(fn, family, ops, type);
	u32 sz;

	if (insn == AARCH64_INSN_FAULT || !size_bits(fn, size, &sz))
		return AARCH64_INSN_FAULT;
	insn = encode_reg(AARCH64_INSN_REGTYPE_RT, insn | sz, rt);
	return encode_reg(AARCH64_INSN_REGTYPE_RN, insn, rn);
}

static constexpr struct opcode load_store_reg_ops[] = {
	{ AARCH64_INSN_LDST_LOAD_REG_OFFSET, 0x38606800 },	// LDR (register), LSL
	{ AARCH64_INSN_LDST_STORE_REG_OFFSET, 0x38206800 },	// STR (register), LSL
};

extern "C" u32 aarch64_insn_gen_load_store_reg(enum aarch64_insn_register reg,
					       enum aarch64_insn_register base,
					       enum aarch64_insn_register offset,
					       enum aarch64_insn_size_type size,
					       enum aarch64_insn_ldst_type type)
{
	u32 insn = ldst_opcode_of(__func__, "load/store", load_store_reg_ops, type, size, reg, base);

	return encode_reg(AARCH64_INSN_REGTYPE_RM, insn, offset);
}

static constexpr struct opcode load_store_pair_ops[] = {
	{ AARCH64_INSN_LDST_LOAD_PAIR_PRE_INDEX, 0x29c00000 },	// LDP, pre-index
	{ AARCH64_INSN_LDST_STORE_PAIR_PRE_INDEX, 0x29800000 },	// STP, pre-index
	{ AARCH64_INSN_LDST_LOAD_PAIR_POST_INDEX, 0x28c00000 },	// LDP, post-index
	{ AARCH64_INSN_LDST_STORE_PAIR_POST_INDEX, 0x28800000 },	// STP, post-index
};

extern "C" u32 aarch64_insn_gen_load_store_pair(enum aarch64_insn_register reg1,
						enum aarch64_insn_register reg2,
						enum aarch64_insn_register base, int offset,
						enum aarch64_insn_variant variant,
						enum aarch64_insn_ldst_type type)
{
	u32 insn = opcode_of(__func__, "load/store", load_store_pair_ops, type);
	int scale;

	if (insn == AARCH64_INSN_FAULT)
		return AARCH64_INSN_FAULT;

	switch (variant) {
	case AARCH64_INSN_VARIANT_32BIT:
		if ((offset & 0x3) || offset < -256 || offset > 252) {
			pr_err("%s: offset must be multiples of 4 in the range of [-256, 252] %d\n",
			       __func__, offset);
			return AARCH64_INSN_FAULT;
		}
		scale = 2;
		break;
	case AARCH64_INSN_VARIANT_64BIT:
		if ((offset & 0x7) || offset < -512 || offset > 504) {
			pr_err("%s: offset must be multiples of 8 in the range of [-512, 504] %d\n",
			       __func__, offset);
			return AARCH64_INSN_FAULT;
		}
		scale = 3;
		insn |= SF_BIT;
		break;
	default:
		pr_err("%s: unknown variant encoding %d\n", __func__, variant);
		return AARCH64_INSN_FAULT;
	}

	insn = encode_reg(AARCH64_INSN_REGTYPE_RT, insn, reg1);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RT2, insn, reg2);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RN, insn, base);
	return encode_imm(AARCH64_INSN_IMM_7, insn, static_cast<u64>(offset >> scale));
}

static constexpr struct opcode load_store_ex_ops[] = {
	{ AARCH64_INSN_LDST_LOAD_EX, 0x08400000 },	// LDXR
	{ AARCH64_INSN_LDST_STORE_EX, 0x08000000 },	// STXR
};

extern "C" u32 aarch64_insn_gen_load_store_ex(enum aarch64_insn_register reg,
					      enum aarch64_insn_register base,
					      enum aarch64_insn_register state,
					      enum aarch64_insn_size_type size,
					      enum aarch64_insn_ldst_type type)
{
	u32 insn = ldst_opcode_of(__func__, "load/store exclusive", load_store_ex_ops, type, size, reg, base);

	insn = encode_reg(AARCH64_INSN_REGTYPE_RT2, insn, AARCH64_INSN_REG_ZR);
	return encode_reg(AARCH64_INSN_REGTYPE_RS, insn, state);
}

extern "C" u32 aarch64_insn_gen_ldadd(enum aarch64_insn_register result,
				      enum aarch64_insn_register address,
				      enum aarch64_insn_register value,
				      enum aarch64_insn_size_type size)
{
	u32 insn = 0x38200000;	// LDADD

	switch (size) {
	case AARCH64_INSN_SIZE_32:
	case AARCH64_INSN_SIZE_64:
		break;
	default:
		pr_err("%s: unimplemented size encoding %d\n", __func__, size);
		return AARCH64_INSN_FAULT;
	}
	insn |= static_cast<u32>(size) << 30;

	insn = encode_reg(AARCH64_INSN_REGTYPE_RT, insn, result);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RN, insn, address);
	return encode_reg(AARCH64_INSN_REGTYPE_RS, insn, value);
}

/* STADD is LDADD that discards the old value. */
extern "C" u32 aarch64_insn_gen_stadd(enum aarch64_insn_register address,
				      enum aarch64_insn_register value,
				      enum aarch64_insn_size_type size)
{
	return aarch64_insn_gen_ldadd(AARCH64_INSN_REG_ZR, address, value, size);
}

extern "C" u32 aarch64_insn_gen_prefetch(enum aarch64_insn_register base,
					 enum aarch64_insn_prfm_type type,
					 enum aarch64_insn_prfm_target target,
					 enum aarch64_insn_prfm_policy policy)
{
	u32 insn = 0xf9800000;	// PRFM (immediate)

	if (static_cast<unsigned int>(type) > AARCH64_INSN_PRFM_TYPE_PST) {
		pr_err("%s: unknown prfm type encoding %d\n", __func__, type);
		return AARCH64_INSN_FAULT;
	}
	if (static_cast<unsigned int>(target) > AARCH64_INSN_PRFM_TARGET_L3) {
		pr_err("%s: unknown prfm target encoding %d\n", __func__, target);
		return AARCH64_INSN_FAULT;
	}
	if (static_cast<unsigned int>(policy) > AARCH64_INSN_PRFM_POLICY_STRM) {
		pr_err("%s: unknown prfm policy encoding %d\n", __func__, policy);
		return AARCH64_INSN_FAULT;
	}

	// The prefetch operation sits in the Rt field.
	insn |= static_cast<u32>(type) << 3 | static_cast<u32>(target) << 1 | static_cast<u32>(policy);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RN, insn, base);
	return encode_imm(AARCH64_INSN_IMM_12, insn, 0);
}

/* ----------------------------------------------------- data processing */

static constexpr struct opcode add_sub_imm_ops[] = {
	{ AARCH64_INSN_ADSB_ADD, 0x11000000 },	// ADD (immediate)
	{ AARCH64_INSN_ADSB_SUB, 0x51000000 },	// SUB (immediate)
	{ AARCH64_INSN_ADSB_ADD_SETFLAGS, 0x31000000 },	// ADDS (immediate)
	{ AARCH64_INSN_ADSB_SUB_SETFLAGS, 0x71000000 },	// SUBS (immediate)
};

extern "C" u32 aarch64_insn_gen_add_sub_imm(enum aarch64_insn_register dst,
					    enum aarch64_insn_register src, int imm,
					    enum aarch64_insn_variant variant,
					    enum aarch64_insn_adsb_type type)
{
	u32 insn = sized_opcode_of(__func__, "add/sub", add_sub_imm_ops, type, variant);

	if (insn == AARCH64_INSN_FAULT)
		return AARCH64_INSN_FAULT;

	// Twelve bits, optionally shifted left by twelve (bit 22).
	if (imm < 0 || imm >= 0x1000000 || ((imm & ~0xfff) && (imm & 0xfff))) {
		pr_err("%s: invalid immediate encoding %d\n", __func__, imm);
		return AARCH64_INSN_FAULT;
	}
	if (imm & ~0xfff) {
		imm >>= 12;
		insn |= 1U << 22;
	}

	insn = encode_reg(AARCH64_INSN_REGTYPE_RD, insn, dst);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RN, insn, src);
	return encode_imm(AARCH64_INSN_IMM_12, insn, static_cast<u64>(imm));
}

static constexpr struct opcode bitfield_ops[] = {
	{ AARCH64_INSN_BITFIELD_MOVE, 0x33000000 },	// BFM
	{ AARCH64_INSN_BITFIELD_MOVE_UNSIGNED, 0x53000000 },	// UBFM
	{ AARCH64_INSN_BITFIELD_MOVE_SIGNED, 0x13000000 },	// SBFM
};

extern "C" u32 aarch64_insn_gen_bitfield(enum aarch64_insn_register dst,
					 enum aarch64_insn_register src, int immr, int imms,
					 enum aarch64_insn_variant variant,
					 enum aarch64_insn_bitfield_type type)
{
	u32 insn = sized_opcode_of(__func__, "bitfield", bitfield_ops, type, variant);

	if (insn == AARCH64_INSN_FAULT)
		return AARCH64_INSN_FAULT;
	int width = variant_width(variant);
	if (insn & SF_BIT)
		insn |= N_BIT;

	if (immr < 0 || immr >= width) {
		pr_err("%s: invalid immr encoding %d\n", __func__, immr);
		return AARCH64_INSN_FAULT;
	}
	if (imms < 0 || imms >= width) {
		pr_err("%s: invalid imms encoding %d\n", __func__, imms);
		return AARCH64_INSN_FAULT;
	}

	insn = encode_reg(AARCH64_INSN_REGTYPE_RD, insn, dst);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RN, insn, src);
	insn = encode_imm(AARCH64_INSN_IMM_R, insn, static_cast<u64>(immr));
	return encode_imm(AARCH64_INSN_IMM_S, insn, static_cast<u64>(imms));
}

static constexpr struct opcode movewide_ops[] = {
	{ AARCH64_INSN_MOVEWIDE_ZERO, 0x52800000 },	// MOVZ
	{ AARCH64_INSN_MOVEWIDE_KEEP, 0x72800000 },	// MOVK
	{ AARCH64_INSN_MOVEWIDE_INVERSE, 0x12800000 },	// MOVN
};

extern "C" u32 aarch64_insn_gen_movewide(enum aarch64_insn_register dst, int imm, int shift,
					 enum aarch64_insn_variant variant,
					 enum aarch64_insn_movewide_type type)
{
	u32 insn = sized_opcode_of(__func__, "movewide", movewide_ops, type, variant);

	if (insn == AARCH64_INSN_FAULT)
		return AARCH64_INSN_FAULT;

	if (imm & ~0xffff) {
		pr_err("%s: invalid immediate encoding %d\n", __func__, imm);
		return AARCH64_INSN_FAULT;
	}
	if (shift < 0 || shift >= variant_width(variant) || (shift % 16)) {
		pr_err("%s: invalid shift encoding %d\n", __func__, shift);
		return AARCH64_INSN_FAULT;
	}
	insn |= static_cast<u32>(shift / 16) << 21;	// hw

	insn = encode_reg(AARCH64_INSN_REGTYPE_RD, insn, dst);
	return encode_imm(AARCH64_INSN_IMM_16, insn, static_cast<u64>(imm));
}

/*
 * A shifted-register operation: Rd, Rn, and Rm shifted left by less than
 * the register width; AARCH64_INSN_FAULT after the error.
 */
template <size_t N>
static u32 shifted_reg_insn(const char *fn, const char *family, const struct opcode (&ops)[N], int type,
			    enum aarch64_insn_variant variant, enum aarch64_insn_register dst,
			    enum aarch64_insn_register src, enum aarch64_insn_register reg, int shift)
{
	u32 insn = sized_opcode_of(fn, family, ops, type, variant);

	if (insn == AARCH64_INSN_FAULT)
		return AARCH64_INSN_FAULT;
	if (shift < 0 || shift >= variant_width(variant)) {
		pr_err("%s: invalid shift encoding %d\n", fn, shift);
		return AARCH64_INSN_FAULT;
	}
	insn = encode_rd_rn_rm(insn, dst, src, reg);
	return encode_imm(AARCH64_INSN_IMM_6, insn, static_cast<u64>(shift));
}

static constexpr struct opcode add_sub_shifted_reg_ops[] = {
	{ AARCH64_INSN_ADSB_ADD, 0x0b000000 },	// ADD (shifted register)
	{ AARCH64_INSN_ADSB_SUB, 0x4b000000 },	// SUB (shifted register)
	{ AARCH64_INSN_ADSB_ADD_SETFLAGS, 0x2b000000 },	// ADDS (shifted register)
	{ AARCH64_INSN_ADSB_SUB_SETFLAGS, 0x6b000000 },	// SUBS (shifted register)
};

extern "C" u32 aarch64_insn_gen_add_sub_shifted_reg(enum aarch64_insn_register dst,
						    enum aarch64_insn_register src,
						    enum aarch64_insn_register reg, int shift,
						    enum aarch64_insn_variant variant,
						    enum aarch64_insn_adsb_type type)
{
	return shifted_reg_insn(__func__, "add/sub", add_sub_shifted_reg_ops, type, variant, dst, src, reg, shift);
}

static constexpr struct opcode data1_ops[] = {
	{ AARCH64_INSN_DATA1_REVERSE_16, 0x5ac00400 },	// REV16
	{ AARCH64_INSN_DATA1_REVERSE_32, 0x5ac00800 },	// REV32 (REV of a W register)
	{ AARCH64_INSN_DATA1_REVERSE_64, 0xdac00c00 },	// REV (X register), 64-bit only
};

extern "C" u32 aarch64_insn_gen_data1(enum aarch64_insn_register dst,
				      enum aarch64_insn_register src,
				      enum aarch64_insn_variant variant,
				      enum aarch64_insn_data1_type type)
{
	u32 insn, sf;

	if (!variant_bits(__func__, variant, &sf))
		return AARCH64_INSN_FAULT;

	insn = opcode_of(__func__, "data1", data1_ops, type);
	if (insn == AARCH64_INSN_FAULT)
		return AARCH64_INSN_FAULT;
	if (type == AARCH64_INSN_DATA1_REVERSE_64 && variant != AARCH64_INSN_VARIANT_64BIT) {
		pr_err("%s: invalid variant for reverse64 %d\n", __func__, variant);
		return AARCH64_INSN_FAULT;
	}

	insn = encode_reg(AARCH64_INSN_REGTYPE_RD, insn | sf, dst);
	return encode_reg(AARCH64_INSN_REGTYPE_RN, insn, src);
}

static constexpr struct opcode data2_ops[] = {
	{ AARCH64_INSN_DATA2_UDIV, 0x1ac00800 },	// UDIV
	{ AARCH64_INSN_DATA2_SDIV, 0x1ac00c00 },	// SDIV
	{ AARCH64_INSN_DATA2_LSLV, 0x1ac02000 },	// LSLV
	{ AARCH64_INSN_DATA2_LSRV, 0x1ac02400 },	// LSRV
	{ AARCH64_INSN_DATA2_ASRV, 0x1ac02800 },	// ASRV
	{ AARCH64_INSN_DATA2_RORV, 0x1ac02c00 },	// RORV
};

extern "C" u32 aarch64_insn_gen_data2(enum aarch64_insn_register dst,
				      enum aarch64_insn_register src,
				      enum aarch64_insn_register reg,
				      enum aarch64_insn_variant variant,
				      enum aarch64_insn_data2_type type)
{
	u32 insn = sized_opcode_of(__func__, "data2", data2_ops, type, variant);

	return encode_rd_rn_rm(insn, dst, src, reg);
}

static constexpr struct opcode data3_ops[] = {
	{ AARCH64_INSN_DATA3_MADD, 0x1b000000 },	// MADD
	{ AARCH64_INSN_DATA3_MSUB, 0x1b008000 },	// MSUB
};

extern "C" u32 aarch64_insn_gen_data3(enum aarch64_insn_register dst,
				      enum aarch64_insn_register src,
				      enum aarch64_insn_register reg1,
				      enum aarch64_insn_register reg2,
				      enum aarch64_insn_variant variant,
				      enum aarch64_insn_data3_type type)
{
	u32 insn = sized_opcode_of(__func__, "data3", data3_ops, type, variant);

	// dst = src +/- reg1 * reg2
	insn = encode_reg(AARCH64_INSN_REGTYPE_RD, insn, dst);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RA, insn, src);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RN, insn, reg1);
	return encode_reg(AARCH64_INSN_REGTYPE_RM, insn, reg2);
}

static constexpr struct opcode logical_shifted_reg_ops[] = {
	{ AARCH64_INSN_LOGIC_AND, 0x0a000000 },	// AND (shifted register)
	{ AARCH64_INSN_LOGIC_BIC, 0x0a200000 },	// BIC
	{ AARCH64_INSN_LOGIC_ORR, 0x2a000000 },	// ORR (shifted register)
	{ AARCH64_INSN_LOGIC_ORN, 0x2a200000 },	// ORN
	{ AARCH64_INSN_LOGIC_EOR, 0x4a000000 },	// EOR (shifted register)
	{ AARCH64_INSN_LOGIC_EON, 0x4a200000 },	// EON
	{ AARCH64_INSN_LOGIC_AND_SETFLAGS, 0x6a000000 },	// ANDS (shifted register)
	{ AARCH64_INSN_LOGIC_BIC_SETFLAGS, 0x6a200000 },	// BICS
};

extern "C" u32 aarch64_insn_gen_logical_shifted_reg(enum aarch64_insn_register dst,
						    enum aarch64_insn_register src,
						    enum aarch64_insn_register reg, int shift,
						    enum aarch64_insn_variant variant,
						    enum aarch64_insn_logic_type type)
{
	return shifted_reg_insn(__func__, "logical", logical_shifted_reg_ops, type, variant, dst, src, reg, shift);
}

/* ------------------------------------------------ logical immediates */

/* One contiguous run of set bits (val must not be 0). */
static bool range_of_ones(u64 val)
{
	u64 run = val >> __builtin_ctzll(val);
	return ((run + 1) & run) == 0;
}

/*
 * A bitmask immediate is an element of 2, 4, ..., 64 bits repeated over the
 * register, each element a rotated run of ones. N:imms encodes the element
 * size and the run length, immr the rotation.
 */
static u32 encode_bitmask_imm(u32 insn, enum aarch64_insn_variant variant, u64 imm)
{
	unsigned int esz = variant_width(variant);
	u64 mask = esz == 64 ? ~0ULL : (1ULL << esz) - 1;

	if (!imm || imm == mask || (imm & ~mask))
		return AARCH64_INSN_FAULT;

	// The smallest element whose repetition gives imm.
	for (unsigned int half = esz / 2; half >= 2; half /= 2) {
		u64 emask = (1ULL << half) - 1;
		if ((imm & emask) != ((imm >> half) & emask))
			break;
		esz = half;
		mask = emask;
	}

	u32 n = esz == 64;
	imm &= mask;
	u32 ones = static_cast<u32>(hweight64(imm));
	// Run length minus one under the element-size prefix (ffs(esz) = log2(esz) + 1).
	u32 imms = ((ones - 1) | (0xfU << (__builtin_ctz(esz) + 1))) & 0x3f;

	unsigned int ror;
	if (range_of_ones(imm)) {
		ror = __builtin_ctzll(imm);
	} else {
		// The run wraps around the element: its complement is the gap.
		imm |= ~mask;
		if (!range_of_ones(~imm))
			return AARCH64_INSN_FAULT;
		ror = 64 - __builtin_clzll(~imm);
	}
	u32 immr = (esz - ror) % esz;

	insn = encode_imm(AARCH64_INSN_IMM_N, insn, n);
	insn = encode_imm(AARCH64_INSN_IMM_R, insn, immr);
	return encode_imm(AARCH64_INSN_IMM_S, insn, imms);
}

static constexpr struct opcode logical_imm_ops[] = {
	{ AARCH64_INSN_LOGIC_AND, 0x12000000 },	// AND (immediate)
	{ AARCH64_INSN_LOGIC_ORR, 0x32000000 },	// ORR (immediate)
	{ AARCH64_INSN_LOGIC_EOR, 0x52000000 },	// EOR (immediate)
	{ AARCH64_INSN_LOGIC_AND_SETFLAGS, 0x72000000 },	// ANDS (immediate)
};

extern "C" u32 aarch64_insn_gen_logical_immediate(enum aarch64_insn_logic_type type,
						  enum aarch64_insn_variant variant,
						  enum aarch64_insn_register Rn,
						  enum aarch64_insn_register Rd, u64 imm)
{
	u32 insn = sized_opcode_of(__func__, "logical", logical_imm_ops, type, variant);

	insn = encode_reg(AARCH64_INSN_REGTYPE_RD, insn, Rd);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RN, insn, Rn);
	return encode_bitmask_imm(insn, variant, imm);
}

extern "C" u32 aarch64_insn_gen_extr(enum aarch64_insn_variant variant,
				     enum aarch64_insn_register Rm,
				     enum aarch64_insn_register Rn,
				     enum aarch64_insn_register Rd, u8 lsb)
{
	u32 insn = 0x13800000;	// EXTR
	u32 sf;

	if (!variant_bits(__func__, variant, &sf))
		return AARCH64_INSN_FAULT;
	if (lsb >= variant_width(variant))
		return AARCH64_INSN_FAULT;
	if (sf)
		insn |= sf | N_BIT;

	insn = encode_imm(AARCH64_INSN_IMM_S, insn, lsb);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RD, insn, Rd);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RN, insn, Rn);
	return encode_reg(AARCH64_INSN_REGTYPE_RM, insn, Rm);
}
