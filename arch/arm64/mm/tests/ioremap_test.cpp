/*
 * Device mappings: a real device register read through one, the page
 * arithmetic of unaligned requests, the attributes of each variant, level-2
 * blocks for large aligned ranges, and the refusal of RAM and bad ranges.
 */
#include "../../../../mm/tests/vm_area_fixture.h"
#include <asm/fixmap.h>
#include <asm/io.h>
#include <asm/pgtable.h>
#include <tovek/ioport.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/memblock.h>
#include <tovek/mm.h>
#include <tovek/of.h>
#include <tovek/of_address.h>
#include <tovek/vmalloc.h>

namespace {
/* QEMU virt's UART; the RTC follows at 0x09010000. Only the UART's ID is ever read. */
constexpr phys_addr_t uart_phys = 0x09000000;
/* Beyond RAM: the high PCI memory window, never touched here. */
constexpr phys_addr_t high_device_phys = 0x8000000000;

/* The last-level entry mapping addr, or 0 when there is none. */
pte_t kernel_pte(unsigned long addr)
{
	pte_t *pte = kernel_pte_slot(addr);
	return pte ? READ_ONCE(*pte) : 0;
}

unsigned long attr_index(u64 entry)
{
	return (entry & PTE_ATTRINDX_MASK) >> 2;
}
} // namespace

KTEST(ioremap, reads_the_uart_id_register)
{
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, "arm,pl011");
	struct resource res = {};
	phys_addr_t phys = uart_phys;
	size_t size = 0x1000;
	if (np && !of_address_to_resource(np, 0, &res)) {
		phys = res.start;
		size = resource_size(&res);
	}
	of_node_put(np);

	void *base = ioremap(phys, size);
	ASSERT_TRUE(base != nullptr);
	// UARTPeriphID0 of every PL011.
	EXPECT_EQ(readl(static_cast<char *>(base) + 0xfe0) & 0xff, 0x11U);

	struct vm_struct *area = find_vm_area(base);
	ASSERT_TRUE(area != nullptr);
	EXPECT_EQ(area->flags, VM_AREA_IOREMAP);
	EXPECT_EQ(area->phys_addr, phys & PAGE_MASK);
	// The caller is a plain kernel address: no authentication code left in it.
	EXPECT_EQ(reinterpret_cast<unsigned long>(area->caller) >> VA_BITS, 0xffffUL);
	iounmap(base);
	EXPECT_TRUE(find_vm_area(base) == nullptr);
}

static const struct {
	phys_addr_t phys;
	size_t size;
	unsigned long offset;
	unsigned int pages;
} layout_cases[] = {
	{ uart_phys, 0x1000, 0, 1 },
	{ uart_phys + 0xfff8, 0x10, 0xfff8, 2 },
	{ uart_phys + 1, PAGE_SIZE, 1, 2 },
	{ uart_phys, 2 * PAGE_SIZE, 0, 2 },
	{ uart_phys + 0xfff8, 8, 0xfff8, 1 },
};

KTEST_TABLE(ioremap, maps_every_page_of_an_unaligned_range, layout_cases, c)
{
	char *va = static_cast<char *>(ioremap(c.phys, c.size));
	ASSERT_TRUE(va != nullptr);
	struct vm_struct *area = find_vm_area(va);
	ASSERT_TRUE(area != nullptr);
	unsigned long start = reinterpret_cast<unsigned long>(area->addr);
	EXPECT_EQ(reinterpret_cast<unsigned long>(va) - start, c.offset);
	EXPECT_EQ(area->size, (c.pages + 1) * PAGE_SIZE);
	for (unsigned int i = 0; i < c.pages; i++) {
		pte_t pte = kernel_pte(start + i * PAGE_SIZE);
		EXPECT_EQ(pte_to_phys(pte), (c.phys & PAGE_MASK) + i * PAGE_SIZE);
		EXPECT_EQ(attr_index(pte), static_cast<unsigned long>(MT_DEVICE_nGnRE));
		EXPECT_TRUE((pte & (PTE_PXN | PTE_UXN)) == (PTE_PXN | PTE_UXN));
	}
	EXPECT_EQ(kernel_pte(start + c.pages * PAGE_SIZE), 0UL);
	iounmap(va);
	for (unsigned int i = 0; i < c.pages; i++)
		EXPECT_EQ(kernel_pte(start + i * PAGE_SIZE), 0UL);
}

static const struct {
	phys_addr_t phys;
	size_t size;
} bad_range_cases[] = {
	{ uart_phys, 0 },
	{ ~0UL - 0xf, 0x20 },
	{ (1UL << 52) - 0x10, 0x20 },
	{ 1UL << 52, 1 },
};

KTEST_TABLE(ioremap, bad_ranges_return_null_quietly, bad_range_cases, c)
{
	ktest_capture_start();
	EXPECT_TRUE(ioremap(c.phys, c.size) == nullptr);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING"), 0);
}

KTEST(ioremap, ram_is_refused_with_a_warning)
{
	phys_addr_t ram = memblock_start_of_DRAM() + 0x100;
	ktest_capture_start();
	void *va = ioremap(ram, 0x10);
	void *wc = ioremap_wc(ram, 0x10);
	ktest_capture_stop();
	EXPECT_TRUE(va == nullptr);
	EXPECT_TRUE(wc == nullptr);
	EXPECT_EQ(ktest_capture_count("WARNING: CPU: "), 2);
}

KTEST(ioremap, cache_of_ram_is_its_linear_address)
{
	phys_addr_t ram = memblock_start_of_DRAM() + 0x108;
	void *va = ioremap_cache(ram, 8);
	ASSERT_EQ(va, __va(ram));
	__iounmap(va);
	// Still mapped: unmapping it must not have touched the linear map.
	EXPECT_EQ(READ_ONCE(*static_cast<u64 *>(va)), *static_cast<u64 *>(__va(ram)));
	EXPECT_TRUE(find_vm_area(va) == nullptr);
}

/* Every attribute bit of the entry, not only the memory type; nG when the kernel uses it. */
static const struct {
	void *(*map)(phys_addr_t, size_t);
	unsigned long attr;
	u64 prot;
} variant_cases[] = {
	{ ioremap, MT_DEVICE_nGnRE, 0x0068000000000707 },
	{ ioremap_nocache, MT_DEVICE_nGnRE, 0x0068000000000707 },
	{ ioremap_wc, MT_NORMAL_NC, 0x006800000000070f },
	{ ioremap_cache, MT_NORMAL, 0x0068000000000713 },
};

KTEST_TABLE(ioremap, variants_map_with_their_attributes, variant_cases, c)
{
	void *va = c.map(high_device_phys, PAGE_SIZE);
	ASSERT_TRUE(va != nullptr);
	unsigned long addr = reinterpret_cast<unsigned long>(va);
	EXPECT_TRUE(addr >= VMALLOC_START && addr < VMALLOC_END);
	EXPECT_EQ(attr_index(kernel_pte(addr)), c.attr);
	EXPECT_EQ(kernel_pte(addr), pfn_pte(high_device_phys >> PAGE_SHIFT, prot_kernel(c.prot)));
	__iounmap(va);
	EXPECT_EQ(kernel_pte(addr), 0UL);
}

static const struct {
	phys_addr_t phys;
	unsigned int blocks;
} block_cases[] = {
	{ high_device_phys, 2 },
	// Not 512 MB aligned: pages only.
	{ high_device_phys + PAGE_SIZE, 0 },
};

KTEST_TABLE(ioremap, aligned_gigabyte_uses_two_blocks, block_cases, c)
{
	void *va = ioremap(c.phys, SZ_1G);
	ASSERT_TRUE(va != nullptr);
	unsigned long start = reinterpret_cast<unsigned long>(va) & PAGE_MASK;
	EXPECT_EQ(start % SZ_512M, 0UL);
	unsigned int blocks = 0;
	for (unsigned long addr = start; addr < start + SZ_1G; addr += SZ_512M) {
		pmd_t pmd = *kernel_pmd(addr);
		if (!pmd_sect(pmd))
			continue;
		blocks++;
		EXPECT_EQ(pte_to_phys(pmd), c.phys + (addr - start));
		EXPECT_EQ(attr_index(pmd), static_cast<unsigned long>(MT_DEVICE_nGnRE));
	}
	EXPECT_EQ(blocks, c.blocks);
	if (!c.blocks)
		EXPECT_EQ(pte_to_phys(kernel_pte(start + SZ_512M + PAGE_SIZE)),
			  c.phys + SZ_512M + PAGE_SIZE);
	iounmap(va);
	EXPECT_EQ(*kernel_pmd(start) & PMD_TYPE_MASK, c.blocks ? 0UL : PMD_TYPE_TABLE);
	EXPECT_EQ(kernel_pte(start + SZ_512M + PAGE_SIZE), 0UL);
}
