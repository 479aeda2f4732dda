/*
 * Early remapping: start-up code reads firmware tables and device
 * registers through a small window of the fixmap before anything else can
 * map them. Each slot holds one mapping of up to NR_FIX_BTMAPS_PER_SLOT
 * pages; its pages run upward in virtual address from the slot's highest
 * fixmap index. Only the boot CPU uses this, so nothing is locked.
 */
#include <asm/fixmap.h>
#include <asm/pgtable-hwdef.h>
#include <tovek/bug.h>
#include <tovek/early_ioremap.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/printk.h>
#include <tovek/string.h>

static_assert(FIX_BTMAPS_SLOTS * NR_FIX_BTMAPS_PER_SLOT == NR_FIX_BTMAPS);

/* The largest range one mapping can span, offset within its first page included. */
constexpr unsigned long MAX_MAP_CHUNK = NR_FIX_BTMAPS_PER_SLOT * PAGE_SIZE;

extern "C" {
int early_ioremap_debug __initdata;
}

static int after_paging_init __initdata;
static void *prev_map[FIX_BTMAPS_SLOTS] __initdata;
static unsigned long prev_size[FIX_BTMAPS_SLOTS] __initdata;
static unsigned long slot_virt[FIX_BTMAPS_SLOTS] __initdata;

static int __init early_ioremap_debug_setup(char *)
{
	early_ioremap_debug = 1;
	return 0;
}
early_param("early_ioremap_debug", early_ioremap_debug_setup);

/* The highest fixmap index of a slot: the one its first page goes to. */
static enum fixed_addresses slot_first_index(int slot)
{
	return static_cast<enum fixed_addresses>(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS_PER_SLOT * slot);
}

extern "C" void __init early_ioremap_setup(void)
{
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		WARN_ON(prev_map[i]);
		slot_virt[i] = fix_to_virt(slot_first_index(i));
	}
}

extern "C" void __init early_ioremap_shutdown(void)
{
}

extern "C" void __init early_ioremap_reset(void)
{
	early_ioremap_shutdown();
	// The fixmap is updated the same way after the final tables exist.
	after_paging_init = 1;
}

static void *__init __early_ioremap(phys_addr_t phys_addr, unsigned long size, u64 prot)
{
	WARN_ON(system_state >= SYSTEM_RUNNING);

	int slot = -1;
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (!prev_map[i]) {
			slot = i;
			break;
		}
	}
	if (WARN(slot < 0, "%s(%08llx, %08lx) not found slot\n", "__early_ioremap",
		 static_cast<unsigned long long>(phys_addr), size))
		return nullptr;

	phys_addr_t last_addr = phys_addr + size - 1;
	if (WARN_ON(!size || last_addr < phys_addr))
		return nullptr;

	prev_size[slot] = size;
	unsigned long offset = phys_addr & ~PAGE_MASK;
	phys_addr &= PAGE_MASK;
	// Cannot overflow: the range does not wrap and offset <= phys_addr.
	unsigned long nrpages = ((offset + size - 1) >> PAGE_SHIFT) + 1;
	if (WARN_ON(nrpages > NR_FIX_BTMAPS_PER_SLOT))
		return nullptr;

	enum fixed_addresses idx = slot_first_index(slot);
	for (unsigned long n = 0; n < nrpages; n++)
		__set_fixmap(static_cast<enum fixed_addresses>(idx - n), phys_addr + n * PAGE_SIZE, prot);

	WARN(early_ioremap_debug, "%s(%08llx, %08lx) [%d] => %08lx + %08lx\n", "__early_ioremap",
	     static_cast<unsigned long long>(phys_addr), nrpages << PAGE_SHIFT, slot, offset,
	     slot_virt[slot]);

	prev_map[slot] = reinterpret_cast<void *>(slot_virt[slot] + offset);
	return prev_map[slot];
}

extern "C" void __init early_iounmap(void *addr, unsigned long size)
{
	int slot = -1;
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (prev_map[i] == addr) {
			slot = i;
			break;
		}
	}
	if (WARN(slot < 0, "early_iounmap(%p, %08lx) not found slot\n", addr, size))
		return;
	if (WARN(prev_size[slot] != size, "early_iounmap(%p, %08lx) [%d] size not consistent %08lx\n",
		 addr, size, slot, prev_size[slot]))
		return;

	WARN(early_ioremap_debug, "early_iounmap(%p, %08lx) [%d]\n", addr, size, slot);

	unsigned long virt_addr = reinterpret_cast<unsigned long>(addr);
	if (WARN_ON(virt_addr < fix_to_virt(FIX_BTMAP_BEGIN)))
		return;

	unsigned long offset = virt_addr & ~PAGE_MASK;
	unsigned long nrpages = PAGE_ALIGN(offset + size) >> PAGE_SHIFT;
	enum fixed_addresses idx = slot_first_index(slot);
	for (unsigned long n = 0; n < nrpages; n++)
		__set_fixmap(static_cast<enum fixed_addresses>(idx - n), 0, 0);
	prev_map[slot] = nullptr;
}

extern "C" void __init early_memunmap(void *addr, unsigned long size)
{
	early_iounmap(addr, size);
}

extern "C" u64 __init early_memremap_pgprot_adjust(phys_addr_t, unsigned long, u64 prot)
{
	return prot;
}

extern "C" void *__init early_ioremap(phys_addr_t phys_addr, unsigned long size)
{
	return __early_ioremap(phys_addr, size, prot_kernel(PROT_DEVICE_nGnRE));
}

extern "C" void *__init early_memremap(phys_addr_t phys_addr, unsigned long size)
{
	u64 prot = early_memremap_pgprot_adjust(phys_addr, size, prot_kernel(PROT_NORMAL));
	return __early_ioremap(phys_addr, size, prot);
}

extern "C" void *__init early_memremap_ro(phys_addr_t phys_addr, unsigned long size)
{
	u64 prot = early_memremap_pgprot_adjust(phys_addr, size, prot_kernel(PROT_NORMAL_RO));
	return __early_ioremap(phys_addr, size, prot);
}

extern "C" void __init copy_from_early_mem(void *dest, phys_addr_t src, unsigned long size)
{
	char *to = static_cast<char *>(dest);

	while (size) {
		unsigned long offset = src & ~PAGE_MASK;
		unsigned long chunk = min(size, MAX_MAP_CHUNK - offset);
		char *p = static_cast<char *>(early_memremap(src & PAGE_MASK, chunk + offset));
		// The mapping has warned why; copying from NULL would only fault.
		if (!p)
			return;
		memcpy(to, p + offset, chunk);
		early_memunmap(p, chunk + offset);
		to += chunk;
		src += chunk;
		size -= chunk;
	}
}

extern "C" int __init check_early_ioremap_leak(void)
{
	int count = 0;

	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++)
		if (prev_map[i])
			count++;

	if (WARN(count, KERN_WARNING "Debug warning: early ioremap leak of %d areas detected.\n"
			"please boot with early_ioremap_debug and report the dmesg.\n", count))
		return 1;
	return 0;
}
late_initcall(check_early_ioremap_leak);
