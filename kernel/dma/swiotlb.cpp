/*
 * The default software IO TLB pool: low memory carved out at boot for
 * bouncing DMA that a device cannot do to the caller's buffer directly.
 * PENDING(dma): the mappings (swiotlb_map, swiotlb_tbl_map_single and unmap,
 * the syncs, swiotlb_max_mapping_size, is_swiotlb_active), the debugfs
 * files and the swiotlb_bounced trace event come with the DMA mapping
 * layer; until then the pool is set up and never handed out.
 */
#include <tovek/swiotlb.h>
#include <asm/memory.h>
#include <tovek/cpumask.h>
#include <tovek/init.h>
#include <tovek/kstrtox.h>
#include <tovek/memblock.h>
#include <tovek/printk.h>
#include <tovek/string.h>

extern "C" {
struct io_tlb_mem io_tlb_default_mem;
unsigned long default_nslabs = IO_TLB_DEFAULT_SIZE >> IO_TLB_SHIFT;
unsigned long default_nareas;
bool swiotlb_force_bounce;
bool swiotlb_force_disable;
}

static unsigned long round_up_pow2(unsigned long n)
{
	unsigned long p = 1;
	while (p < n)
		p <<= 1;
	return p;
}

static bool is_pow2(unsigned long n)
{
	return n && !(n & (n - 1));
}

/* swiotlb=[slots][,areas][,force|noforce] */
int __init setup_io_tlb_npages(char *str)
{
	if (!str)
		return 0;
	if (*str >= '0' && *str <= '9') {
		default_nslabs = ALIGN(simple_strtoul(str, &str, 0), IO_TLB_SEGSIZE);
	}
	if (*str == ',')
		++str;
	if (*str >= '0' && *str <= '9')
		swiotlb_adjust_nareas(static_cast<unsigned int>(simple_strtoul(str, &str, 0)));
	if (*str == ',')
		++str;
	if (!strcmp(str, "force"))
		swiotlb_force_bounce = true;
	else if (!strcmp(str, "noforce"))
		swiotlb_force_disable = true;
	return 0;
}
early_param("swiotlb", setup_io_tlb_npages);

void swiotlb_adjust_nareas(unsigned int nareas)
{
	nareas = nareas ? static_cast<unsigned int>(round_up_pow2(nareas)) : 1;
	default_nareas = nareas;
	pr_info("software IO TLB: area num %d.\n", nareas);

	// Every area needs at least one whole segment.
	bool raised = false;
	if (default_nslabs < IO_TLB_SEGSIZE * static_cast<unsigned long>(nareas)) {
		default_nslabs = IO_TLB_SEGSIZE * static_cast<unsigned long>(nareas);
		raised = true;
	}
	if (raised || !is_pow2(default_nslabs)) {
		default_nslabs = round_up_pow2(default_nslabs);
		pr_info("software IO TLB: SWIOTLB bounce buffer size roundup to %luMB",
			default_nslabs >> 9);
	}
}

/* Fewer areas when the pool has less than one segment per area. */
static unsigned int limit_nareas(unsigned int nareas, unsigned long nslabs)
{
	if (nslabs < static_cast<unsigned long>(nareas) * IO_TLB_SEGSIZE)
		return static_cast<unsigned int>(nslabs / IO_TLB_SEGSIZE);
	return nareas;
}

void swiotlb_print_info(void)
{
	struct io_tlb_mem *mem = &io_tlb_default_mem;

	pr_info("software IO TLB: mapped [mem %pa-%pa] (%luMB)\n", &mem->start, &mem->end,
		mem->nslabs >> 9);
}

static void swiotlb_init_io_tlb_mem(struct io_tlb_mem *mem, phys_addr_t start, void *vaddr,
				    unsigned long nslabs, unsigned int nareas)
{
	mem->start = start;
	mem->end = start + (nslabs << IO_TLB_SHIFT);
	mem->nslabs = nslabs;
	mem->nareas = nareas;
	mem->area_nslabs = static_cast<unsigned int>(nslabs / nareas);
	mem->force_bounce = swiotlb_force_bounce;
	for (unsigned int i = 0; i < nareas; i++) {
		spin_lock_init(&mem->areas[i].lock);
		mem->areas[i].index = 0;
		mem->areas[i].used = 0;
	}
	for (unsigned long i = 0; i < nslabs; i++) {
		mem->slots[i].list = static_cast<unsigned short>(IO_TLB_SEGSIZE - (i % IO_TLB_SEGSIZE));
		mem->slots[i].orig_addr = ~phys_addr_t(0);
		mem->slots[i].alloc_size = 0;
		mem->slots[i].pad_slots = 0;
	}
	memset(vaddr, 0, nslabs << IO_TLB_SHIFT);
	mem->vaddr = vaddr;
}

void __init swiotlb_init_remap(bool addressing_limit, unsigned int flags)
{
	struct io_tlb_mem *mem = &io_tlb_default_mem;

	if ((!addressing_limit && !swiotlb_force_bounce) || swiotlb_force_disable)
		return;

	if (!default_nareas)
		swiotlb_adjust_nareas(cpumask_weight(cpu_possible_mask));

	unsigned long nslabs = default_nslabs;
	// "swiotlb=0" after the areas were set: no slots, no areas to divide them.
	if (!nslabs)
		return;
	unsigned int nareas = limit_nareas(static_cast<unsigned int>(default_nareas), nslabs);
	phys_addr_t tlb;
	for (;;) {
		size_t bytes = PAGE_ALIGN(nslabs << IO_TLB_SHIFT);
		// Below the 32-bit DMA limit, so that every device can reach it.
		tlb = memblock_alloc_range(bytes, PAGE_SIZE, 0, arm64_dma32_phys_limit, MEMBLOCK_NONE);
		if (tlb)
			break;
		pr_warn("software IO TLB: %s: Failed to allocate %zu bytes tlb structure\n",
			"swiotlb_memblock_alloc", bytes);
		if (nslabs <= IO_TLB_MIN_SLABS)
			return;
		nslabs = ALIGN(nslabs >> 1, IO_TLB_SEGSIZE);
		nareas = limit_nareas(nareas, nslabs);
	}

	if (default_nslabs != nslabs) {
		pr_info("software IO TLB: SWIOTLB bounce buffer size adjusted %lu -> %lu slabs",
			default_nslabs, nslabs);
		default_nslabs = nslabs;
	}

	size_t slots_bytes = PAGE_ALIGN(nslabs * sizeof(*mem->slots));
	mem->slots = static_cast<struct io_tlb_slot *>(memblock_alloc(slots_bytes, PAGE_SIZE));
	if (!mem->slots) {
		pr_warn("software IO TLB: %s: Failed to allocate %zu bytes align=0x%lx\n",
			"swiotlb_init_remap", slots_bytes, PAGE_SIZE);
		memblock_free(tlb, PAGE_ALIGN(nslabs << IO_TLB_SHIFT));
		return;
	}
	mem->areas = static_cast<struct io_tlb_area *>(
		memblock_alloc(nareas * sizeof(*mem->areas), 64));
	if (!mem->areas) {
		pr_warn("software IO TLB: %s: Failed to allocate mem->areas.\n", "swiotlb_init_remap");
		memblock_free(__pa(mem->slots), slots_bytes);
		mem->slots = nullptr;
		memblock_free(tlb, PAGE_ALIGN(nslabs << IO_TLB_SHIFT));
		return;
	}

	swiotlb_init_io_tlb_mem(mem, tlb, phys_to_virt(tlb), nslabs, nareas);
	if (flags & SWIOTLB_VERBOSE)
		swiotlb_print_info();
}

void __init swiotlb_init(bool addressing_limit, unsigned int flags)
{
	swiotlb_init_remap(addressing_limit, flags);
}
