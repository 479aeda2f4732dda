/*
 * The per-CPU first chunk: at boot every possible CPU gets one unit of
 * boot memory holding a copy of the static per-CPU variables, a reserved
 * area for modules' static per-CPU data and a first dynamic area. CPUs
 * close to each other share one block; the offsets between the blocks fix
 * the layout every later chunk repeats.
 */
#include "percpu_internal.h"
#include <tovek/bitmap.h>
#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/memblock.h>
#include <tovek/panic.h>
#include <tovek/printk.h>
#include <tovek/string.h>
#include <tovek/topology.h>
#include <tovek/vmalloc.h>
#include <asm/pgtable.h>
#include <uapi/tovek/errno.h>

#undef pr_fmt
#define pr_fmt(fmt) "percpu: " fmt

extern "C" {
/* The per-CPU offsets themselves: what per_cpu() reads, so it cannot be per-CPU. */
unsigned long __per_cpu_offset[NR_CPUS];

void *pcpu_base_addr;
const unsigned long *pcpu_unit_offsets;
int pcpu_unit_pages;
int pcpu_unit_size;
int pcpu_nr_units;
int pcpu_atom_size;
int pcpu_nr_groups;
const unsigned long *pcpu_group_offsets;
const size_t *pcpu_group_sizes;
const int *pcpu_unit_map;
unsigned int pcpu_low_unit_cpu;
unsigned int pcpu_high_unit_cpu;
size_t pcpu_chunk_struct_size;
struct pcpu_chunk *pcpu_first_chunk;
struct pcpu_chunk *pcpu_reserved_chunk;
}

/* Boot memory that the set-up cannot do without. */
static void *pcpu_boot_alloc(size_t size, size_t align, const char *who)
{
	void *ptr = memblock_alloc(size, align);
	if (!ptr)
		panic("%s: Failed to allocate %zu bytes\n", who, size);
	return ptr;
}

static size_t round_up_pow(size_t v, size_t a)
{
	return (v + a - 1) / a * a;
}

extern "C" struct pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
	size_t base_size = round_up_pow(sizeof(struct pcpu_alloc_info) +
					nr_groups * sizeof(struct pcpu_group_info),
					alignof(unsigned int));
	size_t ai_size = PAGE_ALIGN(base_size + nr_units * sizeof(unsigned int));
	auto *ptr = static_cast<char *>(memblock_alloc(ai_size, PAGE_SIZE));
	if (!ptr)
		return nullptr;
	auto *ai = reinterpret_cast<struct pcpu_alloc_info *>(ptr);
	ai->groups[0].cpu_map = reinterpret_cast<unsigned int *>(ptr + base_size);
	for (int unit = 0; unit < nr_units; unit++)
		ai->groups[0].cpu_map[unit] = PCPU_UNUSED_UNIT;
	ai->nr_groups = nr_groups;
	ai->__ai_size = ai_size;
	return ai;
}

extern "C" void pcpu_free_alloc_info(struct pcpu_alloc_info *ai)
{
	memblock_free(__pa(ai), ai->__ai_size);
}

static int decimal_digits(int v)
{
	int n = 1;
	while (v >= 10) {
		v /= 10;
		n++;
	}
	return n;
}

extern "C" void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai)
{
	char empty_str[] = "--------";
	int group_width = decimal_digits(ai->nr_groups);
	int cpu_width = decimal_digits(static_cast<int>(cpumask_weight(cpu_possible_mask)));
	if (cpu_width > 8)
		cpu_width = 8;
	empty_str[cpu_width] = '\0';

	int upa = static_cast<int>(ai->alloc_size / ai->unit_size);
	int width = upa * (cpu_width + 1) + group_width + 3;
	int apl = 60 / width > 1 ? 60 / width : 1;
	while (apl & (apl - 1))
		apl &= apl - 1;

	printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size,
	       ai->reserved_size, ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size,
	       ai->atom_size);
	for (int group = 0; group < ai->nr_groups; group++) {
		const struct pcpu_group_info *gi = &ai->groups[group];
		int unit = 0;
		for (int alloc = 0; unit < gi->nr_units; alloc++) {
			if (!(alloc % apl))
				printk("%spcpu-alloc: ", lvl);
			pr_cont("[%0*d] ", group_width, group);
			for (int unit_end = unit + upa; unit < unit_end; unit++) {
				if (gi->cpu_map[unit] != PCPU_UNUSED_UNIT)
					pr_cont("%0*d ", cpu_width, gi->cpu_map[unit]);
				else
					pr_cont("%s ", empty_str);
			}
		}
	}
	pr_cont("\n");
}

[[noreturn]] static void pcpu_setup_failed(const struct pcpu_alloc_info *ai, const char *what)
{
	pr_emerg("failed to initialize, %s\n", what);
	pr_emerg("cpu_possible_mask=%*pb\n", static_cast<int>(nr_cpu_ids), cpumask_bits(cpu_possible_mask));
	pcpu_dump_alloc_info(KERN_EMERG, ai);
	BUG();
}

#define PCPU_SETUP_BUG_ON(cond)                 \
	do {                                    \
		if (cond)                       \
			pcpu_setup_failed(ai, #cond); \
	} while (0)

/* A chunk over [tmp_addr, tmp_addr + map_size) of the first chunk's units. */
extern "C" struct pcpu_chunk *pcpu_alloc_first_chunk(unsigned long tmp_addr, int map_size)
	__no_lock_check("the chunk is being built at boot and is on no slot list yet")
{
	unsigned long aligned_addr = tmp_addr & PAGE_MASK;
	int start_offset = static_cast<int>(tmp_addr - aligned_addr);
	int region_size = static_cast<int>(PAGE_ALIGN(start_offset + map_size));
	int nr_pages = region_size >> PAGE_SHIFT;
	const char *who = "pcpu_alloc_first_chunk";

	auto *chunk = static_cast<struct pcpu_chunk *>(pcpu_boot_alloc(
		sizeof(struct pcpu_chunk) + BITS_TO_LONGS(nr_pages) * sizeof(long), 64, who));
	INIT_LIST_HEAD(&chunk->list);
	chunk->base_addr = reinterpret_cast<void *>(aligned_addr);
	chunk->start_offset = start_offset;
	chunk->end_offset = region_size - start_offset - map_size;
	chunk->nr_pages = nr_pages;
	int map_bits = pcpu_chunk_map_bits(chunk);
	chunk->alloc_map = static_cast<unsigned long *>(
		pcpu_boot_alloc(BITS_TO_LONGS(map_bits) * sizeof(long), 64, who));
	chunk->bound_map = static_cast<unsigned long *>(
		pcpu_boot_alloc(BITS_TO_LONGS(map_bits + 1) * sizeof(long), 64, who));
	chunk->md_blocks = static_cast<struct pcpu_block_md *>(
		pcpu_boot_alloc(nr_pages * sizeof(struct pcpu_block_md), 64, who));
	pcpu_init_md_blocks(chunk);

	// First-chunk memory is always there and never charged to anyone.
	chunk->immutable = true;
	bitmap_fill(chunk->populated, nr_pages);
	chunk->nr_populated = nr_pages;
	chunk->nr_empty_pop_pages = nr_pages;
	chunk->free_bytes = map_size;

	// The hidden head and tail are allocations that are never freed.
	if (chunk->start_offset) {
		int offset_bits = chunk->start_offset / PCPU_MIN_ALLOC_SIZE;
		bitmap_set(chunk->alloc_map, 0, offset_bits);
		__set_bit(0, chunk->bound_map);
		__set_bit(offset_bits, chunk->bound_map);
	}
	if (chunk->end_offset) {
		int offset_bits = chunk->end_offset / PCPU_MIN_ALLOC_SIZE;
		bitmap_set(chunk->alloc_map, map_bits - offset_bits, offset_bits);
		__set_bit(map_bits - offset_bits, chunk->bound_map);
		__set_bit(map_bits, chunk->bound_map);
	}
	for (int i = 0; i < nr_pages; i++)
		pcpu_block_refresh_hint(chunk, i);
	pcpu_chunk_refresh_hint(chunk, true);
	int empty = 0;
	for (int i = 0; i < nr_pages; i++)
		if (chunk->md_blocks[i].contig_hint == static_cast<int>(PCPU_BITMAP_BLOCK_BITS))
			empty++;
	chunk->nr_empty_pop_pages = empty;
	return chunk;
}

extern "C" int pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr)
	__no_lock_check("boot, one CPU: the allocator it sets up has no user yet")
{
	size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
	const char *who = "pcpu_setup_first_chunk";

	PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
	PCPU_SETUP_BUG_ON(!ai->static_size);
	PCPU_SETUP_BUG_ON(reinterpret_cast<unsigned long>(__per_cpu_start) & ~PAGE_MASK);
	PCPU_SETUP_BUG_ON(!base_addr);
	PCPU_SETUP_BUG_ON(reinterpret_cast<unsigned long>(base_addr) & ~PAGE_MASK);
	PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
	PCPU_SETUP_BUG_ON(ai->unit_size & ~PAGE_MASK);
	PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);
	PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);
	PCPU_SETUP_BUG_ON(ai->reserved_size % PCPU_MIN_ALLOC_SIZE);

	auto *group_offsets = static_cast<unsigned long *>(
		pcpu_boot_alloc(ai->nr_groups * sizeof(unsigned long), 64, who));
	auto *group_sizes = static_cast<size_t *>(
		pcpu_boot_alloc(ai->nr_groups * sizeof(size_t), 64, who));
	auto *unit_map = static_cast<int *>(pcpu_boot_alloc(nr_cpu_ids * sizeof(int), 64, who));
	auto *unit_off = static_cast<unsigned long *>(
		pcpu_boot_alloc(nr_cpu_ids * sizeof(unsigned long), 64, who));
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		unit_map[cpu] = -1;	// UINT_MAX as an int: no unit yet

	pcpu_low_unit_cpu = NR_CPUS;
	pcpu_high_unit_cpu = NR_CPUS;
	int unit = 0;
	for (int group = 0; group < ai->nr_groups; group++) {
		const struct pcpu_group_info *gi = &ai->groups[group];
		group_offsets[group] = gi->base_offset;
		group_sizes[group] = gi->nr_units * ai->unit_size;
		for (int i = 0; i < gi->nr_units; i++) {
			unsigned int cpu = gi->cpu_map[i];
			if (cpu == PCPU_UNUSED_UNIT)
				continue;
			PCPU_SETUP_BUG_ON(cpu >= nr_cpu_ids);
			PCPU_SETUP_BUG_ON(!cpu_possible(cpu));
			PCPU_SETUP_BUG_ON(unit_map[cpu] != -1);
			unit_map[cpu] = unit + i;
			unit_off[cpu] = gi->base_offset + i * ai->unit_size;
			if (pcpu_low_unit_cpu == NR_CPUS || unit_off[cpu] < unit_off[pcpu_low_unit_cpu])
				pcpu_low_unit_cpu = cpu;
			if (pcpu_high_unit_cpu == NR_CPUS || unit_off[cpu] > unit_off[pcpu_high_unit_cpu])
				pcpu_high_unit_cpu = cpu;
		}
		unit += gi->nr_units;
	}
	pcpu_nr_units = unit;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpu_possible(cpu))
			PCPU_SETUP_BUG_ON(unit_map[cpu] == -1);

	pcpu_dump_alloc_info(KERN_DEBUG, ai);
	pcpu_nr_groups = ai->nr_groups;
	pcpu_group_offsets = group_offsets;
	pcpu_group_sizes = group_sizes;
	pcpu_unit_map = unit_map;
	pcpu_unit_offsets = unit_off;
	pcpu_unit_pages = static_cast<int>(ai->unit_size >> PAGE_SHIFT);
	pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
	pcpu_atom_size = static_cast<int>(ai->atom_size);
	pcpu_chunk_struct_size = sizeof(struct pcpu_chunk) + BITS_TO_LONGS(pcpu_unit_pages) * sizeof(long);

	// Slots by largest free run, then the sidelined, free and to-depopulate lists.
	pcpu_sidelined_slot = __pcpu_size_to_slot(pcpu_unit_size) + 1;
	pcpu_free_slot = pcpu_sidelined_slot + 1;
	pcpu_to_depopulate_slot = pcpu_free_slot + 1;
	pcpu_nr_slots = pcpu_to_depopulate_slot + 1;
	pcpu_chunk_lists = static_cast<struct list_head *>(
		pcpu_boot_alloc(pcpu_nr_slots * sizeof(struct list_head), 64, who));
	for (int i = 0; i < pcpu_nr_slots; i++)
		INIT_LIST_HEAD(&pcpu_chunk_lists[i]);

	size_t static_size = ALIGN(ai->static_size, PCPU_MIN_ALLOC_SIZE);
	size_t dyn_size = ai->dyn_size - (static_size - ai->static_size);
	unsigned long tmp_addr = reinterpret_cast<unsigned long>(base_addr) + static_size;
	if (ai->reserved_size) {
		pcpu_reserved_chunk = pcpu_alloc_first_chunk(tmp_addr, static_cast<int>(ai->reserved_size));
		tmp_addr += ai->reserved_size;
	}
	pcpu_first_chunk = pcpu_alloc_first_chunk(tmp_addr, static_cast<int>(dyn_size));
	pcpu_nr_empty_pop_pages = pcpu_first_chunk->nr_empty_pop_pages;
	pcpu_chunk_relocate(pcpu_first_chunk, -1);
	pcpu_nr_populated += size_sum >> PAGE_SHIFT;
	// PENDING(trace): tracing (the percpu_create_chunk event).
	pcpu_base_addr = base_addr;
	return 0;
}

/*
 * Groups the possible CPUs by distance and chooses how many units share
 * one allocation, so that as few allocations as possible waste at most a
 * third of the units.
 */
static struct pcpu_alloc_info *pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size,
						     size_t atom_size,
						     pcpu_fc_cpu_distance_fn_t *cpu_distance_fn)
{
	// Scratch of the per-CPU set-up itself, before any per-CPU area exists.
	static int group_map[NR_CPUS] __initdata;
	static int group_cnt[NR_CPUS] __initdata;
	size_t static_size = __per_cpu_end - __per_cpu_start;
	int nr_groups = 1, nr_units = 0;

	memset(group_map, 0, sizeof(group_map));
	memset(group_cnt, 0, sizeof(group_cnt));

	size_t size_sum = PAGE_ALIGN(static_size + reserved_size +
				     (dyn_size > PERCPU_DYNAMIC_EARLY_SIZE ? dyn_size : PERCPU_DYNAMIC_EARLY_SIZE));
	dyn_size = size_sum - static_size - reserved_size;

	size_t min_unit_size = size_sum > PCPU_MIN_UNIT_SIZE ? size_sum : PCPU_MIN_UNIT_SIZE;
	size_t alloc_size = round_up_pow(min_unit_size, atom_size);
	int upa = static_cast<int>(alloc_size / min_unit_size);
	while (alloc_size % upa || ((alloc_size / upa) & ~PAGE_MASK))
		upa--;
	int max_upa = upa;

	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		int group = 0;
	next_group:
		for (unsigned int tcpu = 0; tcpu < cpu; tcpu++) {
			if (!cpu_possible(tcpu))
				continue;
			if (group == group_map[tcpu] && cpu_distance_fn &&
			    (cpu_distance_fn(cpu, tcpu) > LOCAL_DISTANCE ||
			     cpu_distance_fn(tcpu, cpu) > LOCAL_DISTANCE)) {
				group++;
				if (group + 1 > nr_groups)
					nr_groups = group + 1;
				goto next_group;
			}
		}
		group_map[cpu] = group;
		group_cnt[group]++;
	}

	int last_allocs = 0x7fffffff, best_upa = 0;
	unsigned int possible = cpumask_weight(cpu_possible_mask);
	for (upa = max_upa; upa; upa--) {
		if (alloc_size % upa || ((alloc_size / upa) & ~PAGE_MASK))
			continue;
		int allocs = 0, wasted = 0;
		for (int group = 0; group < nr_groups; group++) {
			int this_allocs = (group_cnt[group] + upa - 1) / upa;
			allocs += this_allocs;
			wasted += this_allocs * upa - group_cnt[group];
		}
		if (wasted > static_cast<int>(possible / 3))
			continue;
		if (allocs > last_allocs)
			break;
		last_allocs = allocs;
		best_upa = upa;
	}
	BUG_ON(!best_upa);
	upa = best_upa;

	for (int group = 0; group < nr_groups; group++)
		nr_units += (group_cnt[group] + upa - 1) / upa * upa;

	struct pcpu_alloc_info *ai = pcpu_alloc_alloc_info(nr_groups, nr_units);
	if (!ai)
		return nullptr;
	unsigned int *cpu_map = ai->groups[0].cpu_map;
	for (int group = 0; group < nr_groups; group++) {
		ai->groups[group].cpu_map = cpu_map;
		cpu_map += (group_cnt[group] + upa - 1) / upa * upa;
	}
	ai->static_size = static_size;
	ai->reserved_size = reserved_size;
	ai->dyn_size = dyn_size;
	ai->unit_size = alloc_size / upa;
	ai->atom_size = atom_size;
	ai->alloc_size = alloc_size;

	int unit = 0;
	for (int group = 0; group < nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		// Provisional: the embedding sets the real offsets.
		gi->base_offset = unit * ai->unit_size;
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			if (cpu_possible(cpu) && group_map[cpu] == group)
				gi->cpu_map[gi->nr_units++] = cpu;
		gi->nr_units = (gi->nr_units + upa - 1) / upa * upa;
		unit += gi->nr_units;
	}
	BUG_ON(unit != nr_units);
	return ai;
}

extern "C" int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
				      pcpu_fc_cpu_distance_fn_t *cpu_distance_fn,
				      pcpu_fc_alloc_fn_t *alloc_fn, pcpu_fc_free_fn_t *free_fn)
{
	struct pcpu_alloc_info *ai =
		pcpu_build_alloc_info(reserved_size, dyn_size, atom_size, cpu_distance_fn);
	if (!ai)
		return -EINVAL;

	size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
	size_t areas_size = PAGE_ALIGN(ai->nr_groups * sizeof(void *));
	void *base = reinterpret_cast<void *>(~0UL);
	unsigned long max_distance;
	int highest_group = 0, rc = 0;

	auto **areas = static_cast<void **>(memblock_alloc(areas_size, 64));
	if (!areas) {
		rc = -ENOMEM;
		goto out_free;
	}

	for (int group = 0; group < ai->nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		unsigned int cpu = NR_CPUS;
		for (int i = 0; i < gi->nr_units && cpu == NR_CPUS; i++)
			if (gi->cpu_map[i] != PCPU_UNUSED_UNIT)
				cpu = gi->cpu_map[i];
		BUG_ON(cpu == NR_CPUS);
		void *ptr = alloc_fn(cpu, gi->nr_units * ai->unit_size, atom_size);
		if (!ptr) {
			rc = -ENOMEM;
			goto out_free_areas;
		}
		areas[group] = ptr;
		if (ptr < base)
			base = ptr;
		if (ptr > areas[highest_group])
			highest_group = group;
	}
	max_distance = reinterpret_cast<unsigned long>(areas[highest_group]) -
		       reinterpret_cast<unsigned long>(base) +
		       ai->groups[highest_group].nr_units * ai->unit_size;
	if (max_distance > (VMALLOC_END - VMALLOC_START) * 3 / 4)
		pr_warn("max_distance=0x%lx too large for vmalloc space 0x%lx\n", max_distance,
			VMALLOC_END - VMALLOC_START);

	// Each used unit takes the static copies, with every value written so far.
	for (int group = 0; group < ai->nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		auto *ptr = static_cast<char *>(areas[group]);
		for (int i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
			if (gi->cpu_map[i] == PCPU_UNUSED_UNIT) {
				free_fn(ptr, ai->unit_size);
				continue;
			}
			memcpy(ptr, __per_cpu_load, ai->static_size);
			if (ai->unit_size > size_sum)
				free_fn(ptr + size_sum, ai->unit_size - size_sum);
		}
	}
	for (int group = 0; group < ai->nr_groups; group++)
		ai->groups[group].base_offset = reinterpret_cast<unsigned long>(areas[group]) -
						reinterpret_cast<unsigned long>(base);

	pr_info("Embedded %zu pages/cpu s%zu r%zu d%zu u%zu\n", size_sum >> PAGE_SHIFT,
		ai->static_size, ai->reserved_size, ai->dyn_size, ai->unit_size);
	rc = pcpu_setup_first_chunk(ai, base);
	goto out_free;

out_free_areas:
	for (int group = 0; group < ai->nr_groups; group++)
		if (areas[group])
			free_fn(areas[group], ai->groups[group].nr_units * ai->unit_size);
out_free:
	pcpu_free_alloc_info(ai);
	if (areas)
		memblock_free(__pa(areas), areas_size);
	return rc;
}

static const char *const pcpu_fc_names[] = { "auto", "embed", "page" };

static int __init percpu_alloc_setup(char *str)
{
	if (!str)
		return -EINVAL;
	// Embedding is the only first-chunk allocator built.
	if (strcmp(str, pcpu_fc_names[1]) != 0)
		pr_warn("unknown allocator %s specified\n", str);
	return 0;
}
early_param("percpu_alloc", percpu_alloc_setup);
