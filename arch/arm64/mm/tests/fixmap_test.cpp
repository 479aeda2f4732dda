/*
 * The fixmap: a slot moved from page to page and cleared, and the
 * device-tree window (what fixmap_remap_fdt accepts and refuses, and the
 * second mapping step for a tree that crosses a page).
 */
#include <asm/boot.h>
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <tovek/ktest.h>
#include <tovek/string.h>

namespace {
alignas(SZ_64K) unsigned char fake_dt[2 * SZ_64K];

void put_be32(unsigned char *p, u32 v)
{
	p[0] = v >> 24;
	p[1] = v >> 16;
	p[2] = v >> 8;
	p[3] = v;
}

/* A header that is all fixmap_remap_fdt reads: magic and total size. */
phys_addr_t make_header(unsigned long offset, u32 magic, u32 totalsize)
{
	memset(fake_dt, 0, sizeof(fake_dt));
	put_be32(fake_dt + offset, magic);
	put_be32(fake_dt + offset + 4, totalsize);
	return __pa_symbol(fake_dt) + offset;
}

void restore_boot_fdt()
{
	int size;
	fixmap_remap_fdt(__fdt_pointer, &size, prot_kernel(PROT_NORMAL_RO));
}
} // namespace

static const struct {
	unsigned long offset;
	u32 magic;
	u32 totalsize;
	bool accepted;
} remap_cases[] = {
	{ 0, 0xd00dfeed, 0x1000, true },
	{ 0, 0xd00dfeed, SZ_2M, true },
	{ 0, 0xd00dfeed, SZ_2M + 1, false },
	// A size that is negative as an int must not slip past the limit.
	{ 0, 0xd00dfeed, 0xffffffff, false },
	{ 0, 0xfeedd00d, 0x1000, false },
	{ 0xfff8, 0xd00dfeed, 64, true },
};

KTEST_TABLE(fixmap, remap_fdt_size_and_magic, remap_cases, c)
{
	phys_addr_t pa = make_header(c.offset, c.magic, c.totalsize);
	int size = -1;
	void *va = fixmap_remap_fdt(pa, &size, prot_kernel(PROT_NORMAL));
	EXPECT_EQ(va != nullptr, c.accepted);
	if (c.magic == 0xd00dfeed)
		EXPECT_EQ(static_cast<u32>(size), c.totalsize); // reported even when refused
	if (va)
		EXPECT_EQ(reinterpret_cast<unsigned long>(va) % PAGE_SIZE, c.offset);
	restore_boot_fdt();
}

KTEST(fixmap, remap_fdt_maps_across_a_page)
{
	phys_addr_t pa = make_header(0xfff8, 0xd00dfeed, 64);
	fake_dt[SZ_64K + 16] = 0x5a;
	int size;
	auto *va = static_cast<unsigned char *>(fixmap_remap_fdt(pa, &size, prot_kernel(PROT_NORMAL)));
	ASSERT_TRUE(va != nullptr);
	// Byte 24 of the tree lies in the next 64 KB page.
	EXPECT_EQ(va[24], 0x5a);
	restore_boot_fdt();
}

KTEST(fixmap, remap_fdt_refuses_bad_addresses)
{
	int size = -1;
	EXPECT_TRUE(fixmap_remap_fdt(0, &size, prot_kernel(PROT_NORMAL)) == nullptr);
	EXPECT_TRUE(fixmap_remap_fdt(__fdt_pointer + 4, &size, prot_kernel(PROT_NORMAL)) == nullptr);
	restore_boot_fdt();
}

/* A slot moved to another page must not translate through what the TLB kept of the old one. */
KTEST(fixmap, set_fixmap_moves_and_clears_a_slot)
{
	// Nothing else uses this slot yet.
	constexpr enum fixed_addresses slot = FIX_APEI_GHES_IRQ;
	auto *view = reinterpret_cast<volatile unsigned char *>(fix_to_virt(slot));
	memset(fake_dt, 0x11, SZ_64K);
	memset(fake_dt + SZ_64K, 0x22, SZ_64K);
	ASSERT_TRUE(!kern_addr_valid(fix_to_virt(slot)));

	__set_fixmap(slot, __pa_symbol(fake_dt), prot_kernel(PROT_NORMAL));
	EXPECT_EQ(view[0], 0x11);
	__set_fixmap(slot, __pa_symbol(fake_dt) + SZ_64K, prot_kernel(PROT_NORMAL));
	EXPECT_EQ(view[0], 0x22);
	EXPECT_EQ(view[SZ_64K - 1], 0x22);
	EXPECT_FALSE(kern_addr_valid(fix_to_virt(slot - 1)));
	EXPECT_FALSE(kern_addr_valid(fix_to_virt(slot + 1)));

	clear_fixmap(slot);
	EXPECT_FALSE(kern_addr_valid(fix_to_virt(slot)));
}
