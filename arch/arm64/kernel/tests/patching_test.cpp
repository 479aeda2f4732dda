/*
 * Text patching: a rewritten instruction is what the normal text mapping
 * shows and what the CPU then executes, while that mapping stays read-only
 * and the writable alias is gone again.
 */
#include <asm/cacheflush.h>
#include <asm/fixmap.h>
#include <asm/insn.h>
#include <asm/irqflags.h>
#include <asm/patching.h>
#include <asm/sysreg.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>

/* Two functions of our own to rewrite: each returns its constant. */
extern "C" {
int patch_test_one(void);
int patch_test_two(void);
}
asm(".pushsection .text\n"
    ".balign 4\n"
    ".globl patch_test_one\n"
    "patch_test_one:\n"
    "	mov	w0, #1\n"
    "	ret\n"
    ".globl patch_test_two\n"
    "patch_test_two:\n"
    "	mov	w0, #2\n"
    "	ret\n"
    ".popsection\n");

namespace {

void *text_of(int (*fn)(void))
{
	return reinterpret_cast<void *>(fn);
}

u32 mov_w0(int value)
{
	return aarch64_insn_gen_movewide(AARCH64_INSN_REG_0, value, 0, AARCH64_INSN_VARIANT_32BIT,
					 AARCH64_INSN_MOVEWIDE_ZERO);
}

u32 text_word(int (*fn)(void))
{
	return *static_cast<volatile u32 *>(text_of(fn));
}

/* Whether an EL1 access of this kind to addr would translate. */
bool el1_translates(unsigned long addr, bool write)
{
	unsigned long flags = local_daif_save_flags();
	asm volatile("msr daifset, #3" : : : "memory");
	if (write)
		asm volatile("at s1e1w, %0" : : "r"(addr) : "memory");
	else
		asm volatile("at s1e1r, %0" : : "r"(addr) : "memory");
	isb();
	u64 par = read_sysreg(par_el1);
	local_daif_restore(flags);
	return !(par & 1);
}

/* Puts both functions back, whatever a test left there. */
struct restore_functions {
	~restore_functions()
	{
		aarch64_insn_patch_text_nosync(text_of(patch_test_one), mov_w0(1));
		aarch64_insn_patch_text_nosync(text_of(patch_test_two), mov_w0(2));
	}
};

} // namespace

KTEST(patching, read_gives_the_instruction_or_efault)
{
	u32 insn = 0;

	EXPECT_EQ(aarch64_insn_read(text_of(patch_test_one), &insn), 0);
	EXPECT_EQ(insn, 0x52800020u);	// mov w0, #1

	// Nothing is mapped there: the fault is repaired and *insnp left alone.
	insn = 0x1234;
	EXPECT_EQ(aarch64_insn_read(reinterpret_cast<void *>(0xffff7ffffffe0000UL), &insn), -EFAULT);
	EXPECT_EQ(insn, 0x1234u);
}

KTEST(patching, patched_text_is_seen_and_executed)
{
	restore_functions restore;

	ASSERT_EQ(patch_test_one(), 1);	// executed once, so any stale copy would be old
	ASSERT_EQ(aarch64_insn_patch_text_nosync(text_of(patch_test_one), mov_w0(42)), 0);
	EXPECT_EQ(text_word(patch_test_one), mov_w0(42));
	EXPECT_EQ(patch_test_one(), 42);

	ASSERT_EQ(aarch64_insn_patch_text_nosync(text_of(patch_test_one), mov_w0(1)), 0);
	EXPECT_EQ(patch_test_one(), 1);
}

KTEST(patching, text_stays_read_only_and_the_alias_goes)
{
	restore_functions restore;
	unsigned long text = reinterpret_cast<unsigned long>(text_of(patch_test_one));

	ASSERT_EQ(aarch64_insn_patch_text_nosync(text_of(patch_test_one), mov_w0(7)), 0);
	EXPECT_TRUE(el1_translates(text, false));
	EXPECT_FALSE(el1_translates(text, true));
	EXPECT_FALSE(el1_translates(fix_to_virt(FIX_TEXT_POKE0), false));
}

KTEST(patching, misaligned_address_is_refused)
{
	char *text = static_cast<char *>(text_of(patch_test_one));

	EXPECT_EQ(aarch64_insn_patch_text_nosync(text + 2, aarch64_insn_gen_nop()), -EINVAL);
	// The plain write too: a misaligned word would straddle two instructions.
	EXPECT_EQ(aarch64_insn_write(text + 2, aarch64_insn_gen_nop()), -EINVAL);
	EXPECT_EQ(aarch64_insn_write(text + 1, aarch64_insn_gen_nop()), -EINVAL);
	EXPECT_EQ(text_word(patch_test_one), mov_w0(1));
	EXPECT_EQ(*reinterpret_cast<volatile u32 *>(text + 4), 0xd65f03c0u);	// ret
	EXPECT_EQ(patch_test_one(), 1);
}

KTEST(patching, patch_text_writes_every_instruction)
{
	restore_functions restore;
	void *addrs[] = { text_of(patch_test_one), text_of(patch_test_two) };
	u32 insns[] = { mov_w0(10), mov_w0(20) };

	ASSERT_EQ(aarch64_insn_patch_text(addrs, insns, 2), 0);
	EXPECT_EQ(patch_test_one(), 10);
	EXPECT_EQ(patch_test_two(), 20);
}

KTEST(patching, patch_text_stops_at_the_first_failure)
{
	restore_functions restore;
	char *one = static_cast<char *>(text_of(patch_test_one));
	void *addrs[] = { one, one + 2, text_of(patch_test_two) };
	u32 insns[] = { mov_w0(10), mov_w0(11), mov_w0(20) };

	EXPECT_EQ(aarch64_insn_patch_text(addrs, insns, 3), -EINVAL);
	EXPECT_EQ(patch_test_one(), 10);
	EXPECT_EQ(patch_test_two(), 2);

	EXPECT_EQ(aarch64_insn_patch_text(addrs, insns, 0), -EINVAL);
	EXPECT_EQ(aarch64_insn_patch_text(addrs, insns, -1), -EINVAL);
	EXPECT_EQ(patch_test_two(), 2);
}

KTEST(patching, one_held_pass_writes_several_words)
{
	restore_functions restore;
	unsigned long one = reinterpret_cast<unsigned long>(text_of(patch_test_one));
	unsigned long two = reinterpret_cast<unsigned long>(text_of(patch_test_two));

	unsigned long flags = aarch64_insn_poke_begin();
	EXPECT_EQ(aarch64_insn_write_held(text_of(patch_test_one), mov_w0(30)), 0);
	EXPECT_EQ(aarch64_insn_write_held(text_of(patch_test_two), mov_w0(40)), 0);
	EXPECT_EQ(__flush_icache_range(min(one, two), max(one, two) + AARCH64_INSN_SIZE), 0);
	aarch64_insn_poke_end(flags);

	EXPECT_EQ(patch_test_one(), 30);
	EXPECT_EQ(patch_test_two(), 40);
	EXPECT_FALSE(el1_translates(fix_to_virt(FIX_TEXT_POKE0), false));
	EXPECT_FALSE(el1_translates(one, true));
}
