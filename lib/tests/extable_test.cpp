/*
 * Exception tables: the position-keeping swap, sort and search over
 * self-relative entries, trimming a module's init entries, the generic
 * sort and binary search under them, and the built-in table as the
 * build left it.
 */
#include <asm/extable.h>
#include <asm/sections.h>
#include <tovek/bsearch.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/module.h>
#include <tovek/sort.h>
#include <tovek/string.h>

extern "C" {
extern const char extable_test_late_load[], extable_test_early_load[];
}

/*
 * Two entries emitted in the reverse order of their instructions: the
 * built-in table is sorted only if the build sorted it.
 */
asm(".pushsection .text, \"ax\"\n"
    ".balign 4\n"
    ".globl extable_test_early_load, extable_test_late_load\n"
    "extable_test_early_load: ldr x0, [x0]\n"
    "	ret\n"
    "extable_test_late_load: ldr x0, [x0]\n"
    "	ret\n"
    ".popsection\n"
    _ASM_EXTABLE(extable_test_late_load, extable_test_late_load + 4)
    _ASM_EXTABLE(extable_test_early_load, extable_test_early_load + 4));

namespace {

/* Made-up targets near the image, so that 32-bit displacements reach them from the test's tables. */
#define BASE (reinterpret_cast<unsigned long>(_text) + 0x400000UL)

void set_entry(struct exception_table_entry *e, unsigned long insn, unsigned long fixup, short type = 1)
{
	e->insn = static_cast<int>(static_cast<long>(insn - reinterpret_cast<unsigned long>(&e->insn)));
	e->fixup = static_cast<int>(static_cast<long>(fixup - reinterpret_cast<unsigned long>(&e->fixup)));
	e->type = type;
	e->data = static_cast<short>(insn & 0xff);
}

} // namespace

KTEST(extable, swap_ex_keeps_targets)
{
	// Near the image: an entry reaches its targets with 32-bit offsets.
	static struct exception_table_entry e[2];
	set_entry(&e[0], BASE + 0x100, BASE + 0x9000, 1);
	set_entry(&e[1], BASE + 0x40, BASE + 0x8000, 2);

	swap_ex(&e[0], &e[1], sizeof(e[0]));

	EXPECT_EQ(ex_insn_addr(&e[0]), BASE + 0x40);
	EXPECT_EQ(ex_fixup_addr(&e[0]), BASE + 0x8000);
	EXPECT_EQ(e[0].type, 2);
	EXPECT_EQ(e[0].data, 0x40);
	EXPECT_EQ(ex_insn_addr(&e[1]), BASE + 0x100);
	EXPECT_EQ(ex_fixup_addr(&e[1]), BASE + 0x9000);
	EXPECT_EQ(e[1].type, 1);
	EXPECT_EQ(e[1].data, 0);
}

KTEST(extable, sort_then_search)
{
	static const unsigned long insns[] = { 0x700, 0x10, 0x3f0, 0x20, 0x9000, 0x4, 0x500, 0x18 };
	// Near the image: an entry reaches its targets with 32-bit offsets.
	static struct exception_table_entry e[ARRAY_SIZE(insns)];

	for (size_t i = 0; i < ARRAY_SIZE(insns); i++)
		set_entry(&e[i], BASE + insns[i], BASE + 0x100000 + insns[i]);

	sort_extable(e, e + ARRAY_SIZE(e));

	for (size_t i = 1; i < ARRAY_SIZE(e); i++)
		EXPECT_LT(ex_insn_addr(&e[i - 1]), ex_insn_addr(&e[i]));
	for (unsigned long insn : insns) {
		const struct exception_table_entry *found = search_extable(e, ARRAY_SIZE(e), BASE + insn);
		ASSERT_TRUE(found != nullptr);
		EXPECT_EQ(ex_insn_addr(found), BASE + insn);
		// Each entry still leads to its own fix-up after moving.
		EXPECT_EQ(ex_fixup_addr(found), BASE + 0x100000 + insn);
	}
	EXPECT_TRUE(search_extable(e, ARRAY_SIZE(e), BASE + 0x11) == nullptr);
	EXPECT_TRUE(search_extable(e, ARRAY_SIZE(e), BASE) == nullptr);
	EXPECT_TRUE(search_extable(e, ARRAY_SIZE(e), BASE + 0x9004) == nullptr);
	EXPECT_TRUE(search_extable(e, 0, BASE + 0x10) == nullptr);
}

KTEST(extable, trim_init_extable_drops_both_ends)
{
	const unsigned long INIT = BASE + 0x200000, CORE = BASE;
	// Near the image: an entry reaches its targets with 32-bit offsets.
	static struct exception_table_entry e[7];
	set_entry(&e[0], INIT + 0x10, INIT + 0x8000);
	set_entry(&e[1], INIT, INIT + 0x8000);
	set_entry(&e[2], CORE + 0x10, CORE + 0x8000);
	set_entry(&e[3], INIT + 0x20, INIT + 0x8000);	// between core entries: stays
	set_entry(&e[4], CORE + 0x20, CORE + 0x8000);
	set_entry(&e[5], INIT + 0xfffc, INIT + 0x8000);	// last byte of the init region
	set_entry(&e[6], INIT - 4, INIT + 0x8000);	// just below it: core

	struct module m = {};
	m.init_layout.base = reinterpret_cast<void *>(INIT);
	m.init_layout.size = 0x10000;
	m.extable = e;
	m.num_exentries = 6;

	trim_init_extable(&m);
	EXPECT_TRUE(m.extable == &e[2]);
	EXPECT_EQ(m.num_exentries, 3U);
	EXPECT_EQ(ex_insn_addr(&m.extable[0]), CORE + 0x10);
	EXPECT_EQ(ex_insn_addr(&m.extable[2]), CORE + 0x20);

	m.extable = e;
	m.num_exentries = 7;
	trim_init_extable(&m);
	EXPECT_TRUE(m.extable == &e[2]);
	EXPECT_EQ(m.num_exentries, 5U);

	// A table of init entries only ends empty.
	m.extable = e;
	m.num_exentries = 2;
	trim_init_extable(&m);
	EXPECT_EQ(m.num_exentries, 0U);
}

namespace {

struct triple {
	u8 key, a, b;
};

int cmp_u32(const void *a, const void *b)
{
	u32 x = *static_cast<const u32 *>(a), y = *static_cast<const u32 *>(b);
	return x < y ? -1 : x > y;
}

int cmp_triple(const void *a, const void *b)
{
	return static_cast<const triple *>(a)->key - static_cast<const triple *>(b)->key;
}

} // namespace

KTEST(extable, sort_and_bsearch_generic)
{
	u32 v[] = { 9, 3, 3, 0xffffffff, 0, 7, 1, 3, 8, 2, 6 };
	sort(v, ARRAY_SIZE(v), sizeof(v[0]), cmp_u32, nullptr);
	for (size_t i = 1; i < ARRAY_SIZE(v); i++)
		EXPECT_LE(v[i - 1], v[i]);
	static const u32 keys[] = { 0, 3, 9, 0xffffffff };
	for (u32 key : keys) {
		const u32 *found = static_cast<const u32 *>(bsearch(&key, v, ARRAY_SIZE(v), sizeof(v[0]), cmp_u32));
		ASSERT_TRUE(found != nullptr);
		EXPECT_EQ(*found, key);
	}
	u32 missing = 5;
	EXPECT_TRUE(bsearch(&missing, v, ARRAY_SIZE(v), sizeof(v[0]), cmp_u32) == nullptr);

	// Odd-sized elements move byte by byte, with their payload.
	triple tr[] = { { 5, 50, 51 }, { 1, 10, 11 }, { 4, 40, 41 }, { 2, 20, 21 }, { 3, 30, 31 } };
	sort(tr, ARRAY_SIZE(tr), sizeof(tr[0]), cmp_triple, nullptr);
	for (size_t i = 0; i < ARRAY_SIZE(tr); i++) {
		EXPECT_EQ(tr[i].key, i + 1);
		EXPECT_EQ(tr[i].a, 10 * (i + 1));
		EXPECT_EQ(tr[i].b, 10 * (i + 1) + 1);
	}

	// Nothing to do for zero or one element.
	u32 one = 42;
	sort(&one, 1, sizeof(one), cmp_u32, nullptr);
	sort(nullptr, 0, sizeof(one), cmp_u32, nullptr);
	EXPECT_EQ(one, 42U);
}

KTEST(extable, builtin_table_sorted_at_build)
{
	const struct exception_table_entry *start = __start___ex_table, *stop = __stop___ex_table;
	ASSERT_TRUE(stop - start >= 2);
	for (const struct exception_table_entry *e = start + 1; e < stop; e++)
		EXPECT_LE(ex_insn_addr(e - 1), ex_insn_addr(e));

	unsigned long early = reinterpret_cast<unsigned long>(extable_test_early_load);
	unsigned long late = reinterpret_cast<unsigned long>(extable_test_late_load);
	const struct exception_table_entry *e = search_exception_tables(early);
	ASSERT_TRUE(e != nullptr);
	EXPECT_EQ(ex_fixup_addr(e), early + 4);
	e = search_exception_tables(late);
	ASSERT_TRUE(e != nullptr);
	EXPECT_EQ(ex_fixup_addr(e), late + 4);
	EXPECT_TRUE(search_exception_tables(early + 4) == nullptr);

	// Boot finds the table in order: no message and no write to it.
	ktest_capture_start();
	sort_main_extable();
	EXPECT_STREQ(ktest_capture_stop(), "");
}
