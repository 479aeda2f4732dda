/*
 * Boot memory set-up: which RAM the kernel uses, where the linear map
 * places it, and what in it is taken (image, initrd, crash kernel); the
 * zone limits and the hand-over to the page allocator; freeing the init
 * sections and the initrd; which frames have a usable page descriptor.
 */
#include "init.h"
#include <asm/boot.h>
#include <asm/kaslr.h>
#include <asm/memory.h>
#include <asm/pgtable-hwdef.h>
#include <asm/sections.h>
#include <asm/sysreg.h>
#include <tovek/cmdline.h>
#include <tovek/crash_core.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/kstrtox.h>
#include <tovek/memblock.h>
#include <tovek/mm.h>
#include <tovek/mmzone.h>
#include <tovek/notifier.h>
#include <tovek/of_fdt.h>
#include <tovek/panic.h>
#include <tovek/pfn.h>
#include <tovek/printk.h>
#include <tovek/swiotlb.h>
#include <tovek/vmalloc.h>

extern "C" {
phys_addr_t memstart_addr;
phys_addr_t arm64_dma32_phys_limit;
phys_addr_t memory_limit = PHYS_ADDR_MAX;
void *high_memory;
unsigned long max_pfn, max_low_pfn, min_low_pfn;
int keep_initrd;
}

/* Removes everything from base to the top of the address space. */
static void remove_from(phys_addr_t base)
{
	memblock_remove(base, PHYS_ADDR_MAX - base);
}

phys_addr_t __init fit_linear_region(phys_addr_t region_size, phys_addr_t image_end)
{
	remove_from(1ULL << PHYS_MASK_SHIFT);

	phys_addr_t memstart = ALIGN_DOWN(memblock_start_of_DRAM(), MEMSTART_ALIGN);

	// The image must stay reachable even where it lies beyond the region.
	remove_from(max(memstart + region_size, image_end));
	if (memblock_end_of_DRAM() > memstart + region_size) {
		memstart = ALIGN(memblock_end_of_DRAM() - region_size, MEMSTART_ALIGN);
		memblock_remove(0, memstart);
	}
	return memstart;
}

void __init apply_memory_limit(phys_addr_t limit, phys_addr_t image_start, phys_addr_t image_end)
{
	memblock_mem_limit_remove_map(limit);
	// The kernel runs from the image, wherever the limit cut.
	memblock_add(image_start, image_end - image_start);
}

/* The highest end an initrd may have: rounding it up to a page must not wrap to 0. */
static constexpr phys_addr_t initrd_end_max = ALIGN_DOWN(PHYS_ADDR_MAX, PAGE_SIZE);

static void warn_initrd_inaccessible(void)
{
	pr_warn("initrd not fully accessible via the linear mapping -- please check your bootloader ...\n");
}

/* Whether the memory in the lists covers all of [base, end), bank after bank. */
static bool memory_covers(phys_addr_t base, phys_addr_t end)
{
	const struct memblock_region *r;

	for_each_memblock(memory, r) {
		if (r->base > base)
			return false;
		if (r->base + r->size > base)
			base = r->base + r->size;
		if (base >= end)
			return true;
	}
	return false;
}

bool __init initrd_placement_ok(phys_addr_t image_start, phys_addr_t image_end)
{
	phys_addr_t start = initrd_start, end = initrd_end;
	auto first = static_cast<unsigned long long>(start), last = static_cast<unsigned long long>(end - 1);

	if (end > initrd_end_max) {
		warn_initrd_inaccessible();
		return false;
	}
	// A range the firmware did not describe as memory would become memory
	// here, with descriptors for frames that do not exist.
	if (!memory_covers(ALIGN_DOWN(start, PAGE_SIZE), ALIGN(end, PAGE_SIZE))) {
		pr_warn("initrd [mem %#018llx-%#018llx] not fully in memory -- please check your bootloader ...\n",
			first, last);
		return false;
	}
	// Freeing it later would free kernel pages.
	if (start < image_end && image_start < end) {
		pr_warn("initrd [mem %#018llx-%#018llx] overlaps the kernel image -- please check your bootloader ...\n",
			first, last);
		return false;
	}
	return true;
}

bool __init keep_initrd_mapped(phys_addr_t region_size)
{
	if (initrd_end > initrd_end_max)
		return false;
	phys_addr_t base = ALIGN_DOWN(initrd_start, PAGE_SIZE);
	phys_addr_t end = ALIGN(initrd_end, PAGE_SIZE);
	phys_addr_t mem_start = memblock_start_of_DRAM();

	if (base < mem_start || end - mem_start > region_size)
		return false;
	// Added back whole: it must be mapped even where "mem=" cut it or a
	// flag excluded it.
	memblock_remove(base, end - base);
	memblock_add(base, end - base);
	memblock_reserve(base, end - base);
	return true;
}

phys_addr_t __init randomise_memstart(phys_addr_t memstart, u16 seed, phys_addr_t region_size)
{
	phys_addr_t start = memblock_start_of_DRAM(), end = memblock_end_of_DRAM();

	if (!seed || end >= start + region_size)
		return memstart;
	phys_addr_t unused = start + region_size - end;
	if (unused < MEMSTART_ALIGN)
		return memstart;
	// May wrap below 0: the linear-map conversions are modular.
	return memstart - ((unused / MEMSTART_ALIGN) * seed >> 16) * MEMSTART_ALIGN;
}

phys_addr_t __init dma32_phys_limit(void)
{
	phys_addr_t zone_end = ALIGN_DOWN(memblock_start_of_DRAM(), SZ_4G) + SZ_4G;

	return min(memblock_end_of_DRAM(), zone_end);
}

/* A 2 MB-aligned area of size bytes in [start, end), or 0. */
static phys_addr_t crash_alloc(phys_addr_t size, phys_addr_t start, phys_addr_t end)
{
	return memblock_alloc_range(size, SZ_2M, start, end, MEMBLOCK_NONE);
}

/* Records [base, base + size) in res; what names the area in the conflict warning. */
static void __init claim_crash_resource(struct resource *res, phys_addr_t base, phys_addr_t size,
					const char *what)
{
	res->start = base;
	res->end = base + size - 1;
	// PENDING(resource): insert_resource (the resource tree): until "System RAM"
	// records exist, the area is a direct child of the root.
	if (request_resource(&iomem_resource, res))
		pr_warn("crashkernel: %sresource conflicts\n", what);
}

void __init reserve_crashkernel(const char *cmdline, phys_addr_t dma32_limit)
{
	unsigned long long crash_size, crash_base, low_size = 0, unused_base;
	phys_addr_t search_end = dma32_limit;
	bool high = false;

	int ret = parse_crashkernel(cmdline, memblock_phys_mem_size(), &crash_size, &crash_base);
	if (ret == -ENOENT) {
		ret = parse_crashkernel_high(cmdline, 0, &crash_size, &crash_base);
		if (ret || !crash_size)
			return;
		ret = parse_crashkernel_low(cmdline, 0, &low_size, &unused_base);
		if (ret == -ENOENT)
			low_size = SZ_128M;
		else if (ret)
			return;
		search_end = 1ULL << PHYS_MASK_SHIFT;
		high = true;
	} else if (ret || !crash_size) {
		return;
	}

	crash_size = ALIGN(crash_size, SZ_64K);
	bool fixed_base = crash_base != 0;
	phys_addr_t search_start = 0;
	if (fixed_base) {
		search_start = crash_base;
		search_end = crash_base + crash_size;
	}

	bool retried = false;
	phys_addr_t base;
	while (!(base = crash_alloc(crash_size, search_start, search_end))) {
		if (fixed_base) {
			pr_warn("crashkernel reservation failed - memory is in use.\n");
			return;
		}
		if (retried) {
			pr_warn("cannot allocate crashkernel (size:0x%llx)\n", crash_size);
			return;
		}
		retried = true;
		if (!high) {
			// No room below the DMA32 limit: anywhere, with a low part below it.
			search_end = 1ULL << PHYS_MASK_SHIFT;
			low_size = SZ_128M;
		} else {
			search_end = dma32_limit;
		}
	}

	if (base >= dma32_limit && low_size) {
		phys_addr_t low_base = crash_alloc(low_size, 0, dma32_limit);
		if (!low_base) {
			pr_err("cannot allocate crashkernel low memory (size:0x%llx).\n", low_size);
			memblock_free(base, crash_size);
			return;
		}
		pr_info("crashkernel low memory reserved: 0x%08llx - 0x%08llx (%lld MB)\n",
			static_cast<unsigned long long>(low_base),
			static_cast<unsigned long long>(low_base + low_size),
			static_cast<long long>(low_size >> 20));
		claim_crash_resource(&crashk_low_res, low_base, low_size, "low memory ");
	}

	pr_info("crashkernel reserved: 0x%016llx - 0x%016llx (%lld MB)\n",
		static_cast<unsigned long long>(base),
		static_cast<unsigned long long>(base + crash_size),
		static_cast<long long>(crash_size >> 20));
	claim_crash_resource(&crashk_res, base, crash_size, "");
}

extern "C" void __init arm64_memblock_init(void)
{
	phys_addr_t linear_region_size = (1ULL << vabits_actual) - (1ULL << 47);

	// A hypervisor at EL2 without VHE cannot map 52-bit virtual addresses.
	if (vabits_actual == 52 && is_hyp_mode_available() &&
	    read_sysreg(CurrentEL) != CurrentEL_EL2) {
		pr_info("Capping linear region to 51 bits for KVM in nVHE mode on LVA capable hardware.\n");
		linear_region_size = min(linear_region_size, 1ULL << 51);
	}

	memstart_addr = fit_linear_region(linear_region_size, __pa_symbol(_end));

	// Judged against memory as the firmware describes it, before "mem=" cuts it.
	bool initrd_ok = initrd_start && initrd_end > initrd_start &&
			 initrd_placement_ok(__pa_symbol(_text), __pa_symbol(_end));

	if (memory_limit != PHYS_ADDR_MAX)
		apply_memory_limit(memory_limit, __pa_symbol(_text), __pa_symbol(_end));

	if (initrd_ok && !keep_initrd_mapped(linear_region_size)) {
		warn_initrd_inaccessible();
		initrd_ok = false;
	}
	if (!initrd_ok)
		initrd_start = 0;

	memstart_addr = randomise_memstart(memstart_addr, memstart_offset_seed, linear_region_size);

	memblock_reserve(__pa_symbol(_text), __pa_symbol(_end) - __pa_symbol(_text));
	if (initrd_start && initrd_end > initrd_start) {
		memblock_reserve(initrd_start, initrd_end - initrd_start);
		// From here on the initrd is read through the linear map.
		initrd_start = __phys_to_lm(initrd_start);
		initrd_end = __phys_to_lm(initrd_end);
	} else {
		initrd_start = initrd_end = 0;
	}

	early_init_fdt_scan_reserved_mem();

	arm64_dma32_phys_limit = dma32_phys_limit();

	reserve_crashkernel(boot_command_line, arm64_dma32_phys_limit);

	high_memory = reinterpret_cast<void *>(__phys_to_lm(memblock_end_of_DRAM() - 1) + 1);
}

static void __init zone_sizes_init(unsigned long max)
{
	unsigned long max_zone_pfns[MAX_NR_ZONES] = {};

	max_zone_pfns[ZONE_DMA32] = PFN_DOWN(arm64_dma32_phys_limit);
	max_zone_pfns[ZONE_NORMAL] = max;
	free_area_init(max_zone_pfns);
}

extern "C" void __init bootmem_init(void)
{
	unsigned long start_pfn, end_pfn;
	int i, nid;

	min_low_pfn = PFN_UP(memblock_start_of_DRAM());
	max_pfn = max_low_pfn = PFN_DOWN(memblock_end_of_DRAM());

	// PENDING(numa): arch_numa_init (NUMA topology). Without the firmware's node
	// map all memory is node 0's.
	WARN_ON(memblock_set_node(0, PHYS_ADDR_MAX, &memblock.memory, 0));

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
		memory_present(nid, start_pfn, end_pfn);
	sparse_init();
	// Sections whose memory map could not be built took their memory with them.
	max_pfn = max_low_pfn = PFN_DOWN(memblock_end_of_DRAM());
	zone_sizes_init(max_pfn);

	if (memblock_debug)
		__memblock_dump_all();
}

extern "C" void __init mem_init(void)
{
	swiotlb_init(max_pfn > PFN_DOWN(arm64_dma32_phys_limit), SWIOTLB_VERBOSE);

	memblock_free_all();
	mem_init_print_info(nullptr);

	// PENDING(vma): the "always" overcommit policy on machines of at most 128
	// pages (no overcommit policy exists yet).
}

extern "C" void free_initmem(void)
{
	free_reserved_area(__va(__pa_symbol(__init_begin)), __va(__pa_symbol(_sdata)), 0, "unused kernel");
	// The image alias would still reach pages that now belong to others;
	// the virtual range itself stays taken.
	unmap_kernel_range(reinterpret_cast<unsigned long>(__init_begin),
			   static_cast<unsigned long>(__init_end - __init_begin));
}

extern "C" void free_initrd_mem(unsigned long start, unsigned long end)
{
	if (keep_initrd)
		return;

	unsigned long aligned_start = ALIGN_DOWN(start, PAGE_SIZE);
	unsigned long aligned_end = ALIGN(end, PAGE_SIZE);
	memblock_free(__lm_to_phys(aligned_start), aligned_end - aligned_start);
	free_reserved_area(reinterpret_cast<void *>(start), reinterpret_cast<void *>(end), 0, "initrd");
}

extern "C" int pfn_valid(unsigned long pfn)
{
	phys_addr_t addr = PFN_PHYS(pfn);

	// Frames whose address does not fit 64 bits.
	if (PFN_DOWN(addr) != pfn)
		return 0;
	if (pfn_to_section_nr(pfn) >= NR_MEM_SECTIONS)
		return 0;
	struct mem_section *ms = __pfn_to_section(pfn);
	if (!valid_section(ms))
		return 0;
	// Hot-added sections are populated by subsection.
	if (!early_section(ms) && !pfn_section_valid(ms, pfn))
		return 0;
	return memblock_is_map_memory(addr);
}

int parse_memory_limit(const char *p, phys_addr_t *limit)
{
	unsigned int base = 0;
	unsigned long long value;

	p = _parse_integer_fixup_radix(p, &base);
	unsigned int rv = _parse_integer(p, base, &value);
	if (!rv || (rv & KSTRTOX_OVERFLOW))
		return -EINVAL;
	p += rv;

	unsigned int shift = memparse_suffix_shift(*p);
	if (shift)
		p++;
	if (*p || value > (~0ULL >> shift))
		return -EINVAL;
	// Nothing can run in less than a page: such a limit is a typo.
	value = (value << shift) & PAGE_MASK;
	if (!value)
		return -EINVAL;
	*limit = value;
	return 0;
}

int __init early_mem(char *p)
{
	if (!p)
		return 1;
	phys_addr_t limit;
	if (parse_memory_limit(p, &limit)) {
		pr_warn("mem=%s: malformed, ignored\n", p);
		return 0;
	}
	memory_limit = limit;
	pr_notice("Memory limited to %lldMB\n", static_cast<long long>(memory_limit >> 20));
	return 0;
}
early_param("mem", early_mem);

int __init early_initrd(char *p)
{
	if (!p)
		return 1;
	char *endp;
	unsigned long long start = memparse(p, &endp);
	if (*endp == ',') {
		unsigned long long size = memparse(endp + 1, nullptr);
		initrd_start = start;
		initrd_end = start + size;
	}
	return 0;
}
early_param("initrd", early_initrd);

int __init keepinitrd_setup(char *unused)
{
	(void)unused;
	keep_initrd = 1;
	return 1;
}
__setup("keepinitrd", keepinitrd_setup);

static int dump_mem_limit(struct notifier_block *self, unsigned long v, void *p)
{
	(void)self;
	(void)v;
	(void)p;
	if (memory_limit != PHYS_ADDR_MAX)
		pr_emerg("Memory Limit: %llu MB\n",
			 static_cast<unsigned long long>(memory_limit >> 20));
	else
		pr_emerg("Memory Limit: none\n");
	return 0;
}

static struct notifier_block mem_limit_notifier = {
	.notifier_call = dump_mem_limit,
	.next = nullptr,
	.priority = 0,
};

static int __init register_mem_limit_dumper(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &mem_limit_notifier);
	return 0;
}
device_initcall(register_mem_limit_dumper);
