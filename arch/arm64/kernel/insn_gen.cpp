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

/* -------------------------------------------------------------- branches */

extern "C" u32 aarch64_insn_gen_branch_imm(unsigned long pc, unsigned long addr,
					   enum aarch64_insn_branch_type type)
{
	long offset;
	u32 insn;

	if (!branch_offset(__func__, pc, addr, SZ_128M, &offset))
		return AARCH64_INSN_FAULT;

	switch (type) {
	case AARCH64_INSN_BRANCH_NOLINK:
		insn = 0x14000000;	// B
		break;
	case AARCH64_INSN_BRANCH_LINK:
		insn = 0x94000000;	// BL
		break;
	default:
		pr_err("%s: unknown branch encoding %d\n", __func__, type);
		return AARCH64_INSN_FAULT;
	}
	return encode_imm(AARCH64_INSN_IMM_26, insn, static_cast<u64>(offset >> 2));
}

extern "C" u32 aarch64_insn_gen_comp_branch_imm(unsigned long pc, unsigned long addr,
						enum aarch64_insn_register reg,
						enum aarch64_insn_variant variant,
						enum aarch64_insn_branch_type type)
{
	long offset;
	u32 insn, sf;

	if (!branch_offset(__func__, pc, addr, SZ_1M, &offset))
		return AARCH64_INSN_FAULT;

	switch (type) {
	case AARCH64_INSN_BRANCH_COMP_ZERO:
		insn = 0x34000000;	// CBZ
		break;
	case AARCH64_INSN_BRANCH_COMP_NONZERO:
		insn = 0x35000000;	// CBNZ
		break;
	default:
		pr_err("%s: unknown branch encoding %d\n", __func__, type);
		return AARCH64_INSN_FAULT;
	}
	if (!variant_bits(__func__, variant, &sf))
		return AARCH64_INSN_FAULT;

	insn = encode_reg(AARCH64_INSN_REGTYPE_RT, insn | sf, reg);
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

extern "C" u32 aarch64_insn_gen_branch_reg(enum aarch64_insn_register reg,
					   enum aarch64_insn_branch_type type)
{
	u32 insn;

	switch (type) {
	case AARCH64_INSN_BRANCH_NOLINK:
		insn = 0xd61f0000;	// BR
		break;
	case AARCH64_INSN_BRANCH_LINK:
		insn = 0xd63f0000;	// BLR
		break;
	case AARCH64_INSN_BRANCH_RETURN:
		insn = 0xd65f0000;	// RET
		break;
	default:
		pr_err("%s: unknown branch encoding %d\n", __func__, type);
		return AARCH64_INSN_FAULT;
	}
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

extern "C" u32 aarch64_insn_gen_load_store_reg(enum aarch64_insn_register reg,
					       enum aarch64_insn_register base,
					       enum aarch64_insn_register offset,
					       enum aarch64_insn_size_type size,
					       enum aarch64_insn_ldst_type type)
{
	u32 insn, sz;

	switch (type) {
	case AARCH64_INSN_LDST_LOAD_REG_OFFSET:
		insn = 0x38606800;	// LDR (register), LSL
		break;
	case AARCH64_INSN_LDST_STORE_REG_OFFSET:
		insn = 0x38206800;	// STR (register), LSL
		break;
	default:
		pr_err("%s: unknown load/store encoding %d\n", __func__, type);
		return AARCH64_INSN_FAULT;
	}
	if (!size_bits(__func__, size, &sz))
		return AARCH64_INSN_FAULT;

	insn = encode_reg(AARCH64_INSN_REGTYPE_RT, insn | sz, reg);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RN, insn, base);
	return encode_reg(AARCH64_INSN_REGTYPE_RM, insn, offset);
}

extern "C" u32 aarch64_insn_gen_load_store_pair(enum aarch64_insn_register reg1,
						enum aarch64_insn_register reg2,
						enum aarch64_insn_register base, int offset,
						enum aarch64_insn_variant variant,
						enum aarch64_insn_ldst_type type)
{
	u32 insn;
	int scale;

	switch (type) {
	case AARCH64_INSN_LDST_LOAD_PAIR_PRE_INDEX:
		insn = 0x29c00000;	// LDP, pre-index
		break;
	case AARCH64_INSN_LDST_STORE_PAIR_PRE_INDEX:
		insn = 0x29800000;	// STP, pre-index
		break;
	case AARCH64_INSN_LDST_LOAD_PAIR_POST_INDEX:
		insn = 0x28c00000;	// LDP, post-index
		break;
	case AARCH64_INSN_LDST_STORE_PAIR_POST_INDEX:
		insn = 0x28800000;	// STP, post-index
		break;
	default:
		pr_err("%s: unknown load/store encoding %d\n", __func__, type);
		return AARCH64_INSN_FAULT;
	}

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

extern "C" u32 aarch64_insn_gen_load_store_ex(enum aarch64_insn_register reg,
					      enum aarch64_insn_register base,
					      enum aarch64_insn_register state,
					      enum aarch64_insn_size_type size,
					      enum aarch64_insn_ldst_type type)
{
	u32 insn, sz;

	switch (type) {
	case AARCH64_INSN_LDST_LOAD_EX:
		insn = 0x08400000;	// LDXR
		break;
	case AARCH64_INSN_LDST_STORE_EX:
		insn = 0x08000000;	// STXR
		break;
	default:
		pr_err("%s: unknown load/store exclusive encoding %d\n", __func__, type);
		return AARCH64_INSN_FAULT;
	}
	if (!size_bits(__func__, size, &sz))
		return AARCH64_INSN_FAULT;

	insn = encode_reg(AARCH64_INSN_REGTYPE_RT, insn | sz, reg);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RN, insn, base);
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

extern "C" u32 aarch64_insn_gen_add_sub_imm(enum aarch64_insn_register dst,
					    enum aarch64_insn_register src, int imm,
					    enum aarch64_insn_variant variant,
					    enum aarch64_insn_adsb_type type)
{
	u32 insn, sf;

	switch (type) {
	case AARCH64_INSN_ADSB_ADD:
		insn = 0x11000000;
		break;
	case AARCH64_INSN_ADSB_SUB:
		insn = 0x51000000;
		break;
	case AARCH64_INSN_ADSB_ADD_SETFLAGS:
		insn = 0x31000000;
		break;
	case AARCH64_INSN_ADSB_SUB_SETFLAGS:
		insn = 0x71000000;
		break;
	default:
		pr_err("%s: unknown add/sub encoding %d\n", __func__, type);
		return AARCH64_INSN_FAULT;
	}
	if (!variant_bits(__func__, variant, &sf))
		return AARCH64_INSN_FAULT;
	insn |= sf;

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

extern "C" u32 aarch64_insn_gen_bitfield(enum aarch64_insn_register dst,
					 enum aarch64_insn_register src, int immr, int imms,
					 enum aarch64_insn_variant variant,
					 enum aarch64_insn_bitfield_type type)
{
	u32 insn, sf;

	switch (type) {
	case AARCH64_INSN_BITFIELD_MOVE:
		insn = 0x33000000;	// BFM
		break;
	case AARCH64_INSN_BITFIELD_MOVE_UNSIGNED:
		insn = 0x53000000;	// UBFM
		break;
	case AARCH64_INSN_BITFIELD_MOVE_SIGNED:
		insn = 0x13000000;	// SBFM
		break;
	default:
		pr_err("%s: unknown bitfield encoding %d\n", __func__, type);
		return AARCH64_INSN_FAULT;
	}
	if (!variant_bits(__func__, variant, &sf))
		return AARCH64_INSN_FAULT;
	int width = variant_width(variant);
	if (sf)
		insn |= sf | N_BIT;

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

extern "C" u32 aarch64_insn_gen_movewide(enum aarch64_insn_register dst, int imm, int shift,
					 enum aarch64_insn_variant variant,
					 enum aarch64_insn_movewide_type type)
{
	u32 insn, sf;

	switch (type) {
	case AARCH64_INSN_MOVEWIDE_ZERO:
		insn = 0x52800000;	// MOVZ
		break;
	case AARCH64_INSN_MOVEWIDE_KEEP:
		insn = 0x72800000;	// MOVK
		break;
	case AARCH64_INSN_MOVEWIDE_INVERSE:
		insn = 0x12800000;	// MOVN
		break;
	default:
		pr_err("%s: unknown movewide encoding %d\n", __func__, type);
		return AARCH64_INSN_FAULT;
	}
	if (!variant_bits(__func__, variant, &sf))
		return AARCH64_INSN_FAULT;
	insn |= sf;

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

/* An LSL amount below the register width, or false after the error. */
static bool shift_ok(const char *fn, int shift, enum aarch64_insn_variant variant)
{
	if (shift < 0 || shift >= variant_width(variant)) {
		pr_err("%s: invalid shift encoding %d\n", fn, shift);
		return false;
	}
	return true;
}

extern "C" u32 aarch64_insn_gen_add_sub_shifted_reg(enum aarch64_insn_register dst,
						    enum aarch64_insn_register src,
						    enum aarch64_insn_register reg, int shift,
						    enum aarch64_insn_variant variant,
						    enum aarch64_insn_adsb_type type)
{
	u32 insn, sf;

	switch (type) {
	case AARCH64_INSN_ADSB_ADD:
		insn = 0x0b000000;
		break;
	case AARCH64_INSN_ADSB_SUB:
		insn = 0x4b000000;
		break;
	case AARCH64_INSN_ADSB_ADD_SETFLAGS:
		insn = 0x2b000000;
		break;
	case AARCH64_INSN_ADSB_SUB_SETFLAGS:
		insn = 0x6b000000;
		break;
	default:
		pr_err("%s: unknown add/sub encoding %d\n", __func__, type);
		return AARCH64_INSN_FAULT;
	}
	if (!variant_bits(__func__, variant, &sf) || !shift_ok(__func__, shift, variant))
		return AARCH64_INSN_FAULT;

	insn = encode_reg(AARCH64_INSN_REGTYPE_RD, insn | sf, dst);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RN, insn, src);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RM, insn, reg);
	return encode_imm(AARCH64_INSN_IMM_6, insn, static_cast<u64>(shift));
}

extern "C" u32 aarch64_insn_gen_data1(enum aarch64_insn_register dst,
				      enum aarch64_insn_register src,
				      enum aarch64_insn_variant variant,
				      enum aarch64_insn_data1_type type)
{
	u32 insn, sf;

	if (!variant_bits(__func__, variant, &sf))
		return AARCH64_INSN_FAULT;

	switch (type) {
	case AARCH64_INSN_DATA1_REVERSE_16:
		insn = 0x5ac00400;	// REV16
		break;
	case AARCH64_INSN_DATA1_REVERSE_32:
		insn = 0x5ac00800;	// REV32 (REV of a W register)
		break;
	case AARCH64_INSN_DATA1_REVERSE_64:
		if (variant != AARCH64_INSN_VARIANT_64BIT) {
			pr_err("%s: invalid variant for reverse64 %d\n", __func__, variant);
			return AARCH64_INSN_FAULT;
		}
		insn = 0xdac00c00;	// REV (X register)
		break;
	default:
		pr_err("%s: unknown data1 encoding %d\n", __func__, type);
		return AARCH64_INSN_FAULT;
	}

	insn = encode_reg(AARCH64_INSN_REGTYPE_RD, insn | sf, dst);
	return encode_reg(AARCH64_INSN_REGTYPE_RN, insn, src);
}

extern "C" u32 aarch64_insn_gen_data2(enum aarch64_insn_register dst,
				      enum aarch64_insn_register src,
				      enum aarch64_insn_register reg,
				      enum aarch64_insn_variant variant,
				      enum aarch64_insn_data2_type type)
{
	u32 insn, sf;

	switch (type) {
	case AARCH64_INSN_DATA2_UDIV:
		insn = 0x1ac00800;
		break;
	case AARCH64_INSN_DATA2_SDIV:
		insn = 0x1ac00c00;
		break;
	case AARCH64_INSN_DATA2_LSLV:
		insn = 0x1ac02000;
		break;
	case AARCH64_INSN_DATA2_LSRV:
		insn = 0x1ac02400;
		break;
	case AARCH64_INSN_DATA2_ASRV:
		insn = 0x1ac02800;
		break;
	case AARCH64_INSN_DATA2_RORV:
		insn = 0x1ac02c00;
		break;
	default:
		pr_err("%s: unknown data2 encoding %d\n", __func__, type);
		return AARCH64_INSN_FAULT;
	}
	if (!variant_bits(__func__, variant, &sf))
		return AARCH64_INSN_FAULT;

	insn = encode_reg(AARCH64_INSN_REGTYPE_RD, insn | sf, dst);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RN, insn, src);
	return encode_reg(AARCH64_INSN_REGTYPE_RM, insn, reg);
}

extern "C" u32 aarch64_insn_gen_data3(enum aarch64_insn_register dst,
				      enum aarch64_insn_register src,
				      enum aarch64_insn_register reg1,
				      enum aarch64_insn_register reg2,
				      enum aarch64_insn_variant variant,
				      enum aarch64_insn_data3_type type)
{
	u32 insn, sf;

	switch (type) {
	case AARCH64_INSN_DATA3_MADD:
		insn = 0x1b000000;
		break;
	case AARCH64_INSN_DATA3_MSUB:
		insn = 0x1b008000;
		break;
	default:
		pr_err("%s: unknown data3 encoding %d\n", __func__, type);
		return AARCH64_INSN_FAULT;
	}
	if (!variant_bits(__func__, variant, &sf))
		return AARCH64_INSN_FAULT;

	// dst = src +/- reg1 * reg2
	insn = encode_reg(AARCH64_INSN_REGTYPE_RD, insn | sf, dst);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RA, insn, src);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RN, insn, reg1);
	return encode_reg(AARCH64_INSN_REGTYPE_RM, insn, reg2);
}

extern "C" u32 aarch64_insn_gen_logical_shifted_reg(enum aarch64_insn_register dst,
						    enum aarch64_insn_register src,
						    enum aarch64_insn_register reg, int shift,
						    enum aarch64_insn_variant variant,
						    enum aarch64_insn_logic_type type)
{
	u32 insn, sf;

	switch (type) {
	case AARCH64_INSN_LOGIC_AND:
		insn = 0x0a000000;
		break;
	case AARCH64_INSN_LOGIC_BIC:
		insn = 0x0a200000;
		break;
	case AARCH64_INSN_LOGIC_ORR:
		insn = 0x2a000000;
		break;
	case AARCH64_INSN_LOGIC_ORN:
		insn = 0x2a200000;
		break;
	case AARCH64_INSN_LOGIC_EOR:
		insn = 0x4a000000;
		break;
	case AARCH64_INSN_LOGIC_EON:
		insn = 0x4a200000;
		break;
	case AARCH64_INSN_LOGIC_AND_SETFLAGS:
		insn = 0x6a000000;
		break;
	case AARCH64_INSN_LOGIC_BIC_SETFLAGS:
		insn = 0x6a200000;
		break;
	default:
		pr_err("%s: unknown logical encoding %d\n", __func__, type);
		return AARCH64_INSN_FAULT;
	}
	if (!variant_bits(__func__, variant, &sf) || !shift_ok(__func__, shift, variant))
		return AARCH64_INSN_FAULT;

	insn = encode_reg(AARCH64_INSN_REGTYPE_RD, insn | sf, dst);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RN, insn, src);
	insn = encode_reg(AARCH64_INSN_REGTYPE_RM, insn, reg);
	return encode_imm(AARCH64_INSN_IMM_6, insn, static_cast<u64>(shift));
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

extern "C" u32 aarch64_insn_gen_logical_immediate(enum aarch64_insn_logic_type type,
						  enum aarch64_insn_variant variant,
						  enum aarch64_insn_register Rn,
						  enum aarch64_insn_register Rd, u64 imm)
{
	u32 insn, sf;

	switch (type) {
	case AARCH64_INSN_LOGIC_AND:
		insn = 0x12000000;
		break;
	case AARCH64_INSN_LOGIC_ORR:
		insn = 0x32000000;
		break;
	case AARCH64_INSN_LOGIC_EOR:
		insn = 0x52000000;
		break;
	case AARCH64_INSN_LOGIC_AND_SETFLAGS:
		insn = 0x72000000;
		break;
	default:
		pr_err("%s: unknown logical encoding %d\n", __func__, type);
		return AARCH64_INSN_FAULT;
	}
	if (!variant_bits(__func__, variant, &sf))
		return AARCH64_INSN_FAULT;

	insn = encode_reg(AARCH64_INSN_REGTYPE_RD, insn | sf, Rd);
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
