/*
 * The stub's memory: the firmware memory map with room to spare, and the
 * allocators that pick an address themselves (highest, lowest, random)
 * before asking the firmware for exactly that address.
 */
#include "stub.h"

#include <tovek/compiler.h>
#include <tovek/kernel.h>

static bool mmap_has_headroom(unsigned long buff_size, unsigned long map_size, unsigned long desc_size)
{
	return buff_size >= map_size && (buff_size - map_size) / desc_size >= EFI_MMAP_NR_SLACK_SLOTS;
}

efi_status_t efi_get_memory_map(struct efi_boot_memmap *map)
{
	efi_memory_desc_t *m = nullptr;
	unsigned long key = 0;
	u32 desc_version = 0;

	*map->desc_size = sizeof(efi_memory_desc_t);
	*map->map_size = *map->desc_size * EFI_MMAP_INITIAL_DESCS;
	for (;;) {
		efi_status_t status = efi_bs()->allocate_pool(EFI_LOADER_DATA, *map->map_size,
							      reinterpret_cast<void **>(&m));
		if (status != EFI_SUCCESS)
			return status;
		*map->buff_size = *map->map_size;
		status = efi_bs()->get_memory_map(map->map_size, m, &key, map->desc_size, &desc_version);
		if (status == EFI_BUFFER_TOO_SMALL ||
		    (status == EFI_SUCCESS && !mmap_has_headroom(*map->buff_size, *map->map_size, *map->desc_size))) {
			efi_bs()->free_pool(m);
			// The map may grow while the bigger buffer is allocated.
			*map->map_size += *map->desc_size * EFI_MMAP_NR_SLACK_SLOTS;
			continue;
		}
		if (status != EFI_SUCCESS) {
			efi_bs()->free_pool(m);
			return status;
		}
		break;
	}
	if (map->key_ptr)
		*map->key_ptr = key;
	if (map->desc_ver)
		*map->desc_ver = desc_version;
	*map->map = m;
	return EFI_SUCCESS;
}

struct stub_map {
	efi_memory_desc_t *map = nullptr;
	unsigned long map_size = 0, desc_size = 0, buff_size = 0;
	efi_status_t fetch()
	{
		efi_boot_memmap bm = { &map, &map_size, &desc_size, nullptr, nullptr, &buff_size };
		return efi_get_memory_map(&bm);
	}
	unsigned long count() const { return map_size / desc_size; }
	efi_memory_desc_t *at(unsigned long i) const { return efi_desc_at(map, desc_size, i); }
	~stub_map()
	{
		if (map)
			efi_bs()->free_pool(map);
	}
};

/* Free memory the stub may take: conventional, and not soft-reserved unless allowed. */
static bool usable(const efi_memory_desc_t *md)
{
	if (md->type != EFI_CONVENTIONAL_MEMORY)
		return false;
	return efi_stub_nosoftreserve || !(md->attribute & EFI_MEMORY_SP);
}

static efi_status_t allocate_at(unsigned long addr, unsigned long size, int memory_type)
{
	efi_physical_addr_t a = addr;
	return efi_bs()->allocate_pages(EFI_ALLOCATE_ADDRESS, memory_type, size >> EFI_PAGE_SHIFT, &a);
}

/*
 * What every allocator starts with: a fresh copy of the map, and a request
 * widened to whole allocation units.
 */
static efi_status_t begin_alloc(stub_map &m, unsigned long &size, unsigned long &align)
{
	efi_status_t status = m.fetch();
	if (status != EFI_SUCCESS)
		return status;
	if (align < EFI_ALLOC_ALIGN)
		align = EFI_ALLOC_ALIGN;
	size = round_up(size, EFI_ALLOC_ALIGN);
	return EFI_SUCCESS;
}

efi_status_t efi_high_alloc(unsigned long size, unsigned long align, unsigned long *addr, unsigned long max)
{
	stub_map m;
	efi_status_t status = begin_alloc(m, size, align);
	if (status != EFI_SUCCESS)
		return status;

	for (;;) {
		unsigned long best = 0;
		for (unsigned long i = 0; i < m.count(); i++) {
			const efi_memory_desc_t *md = m.at(i);
			if (!usable(md) || md->num_pages < size >> EFI_PAGE_SHIFT)
				continue;
			unsigned long start = md->phys_addr;
			unsigned long end = start + (md->num_pages << EFI_PAGE_SHIFT);
			if (end > max)
				end = max;
			if (end < size)
				continue;
			unsigned long cand = round_down(end - size, align);
			if (cand < start || cand == 0)
				continue;
			if (cand > best)
				best = cand;
		}
		if (!best)
			return EFI_NOT_FOUND;
		if (allocate_at(best, size, EFI_LOADER_DATA) == EFI_SUCCESS) {
			*addr = best;
			return EFI_SUCCESS;
		}
		max = best;	// taken meanwhile: look below it
	}
}

efi_status_t efi_low_alloc_above(unsigned long size, unsigned long align, unsigned long *addr,
				 unsigned long min)
{
	stub_map m;
	efi_status_t status = begin_alloc(m, size, align);
	if (status != EFI_SUCCESS)
		return status;

	for (unsigned long i = 0; i < m.count(); i++) {
		const efi_memory_desc_t *md = m.at(i);
		if (!usable(md))
			continue;
		unsigned long start = md->phys_addr < min ? min : md->phys_addr;
		unsigned long end = md->phys_addr + (md->num_pages << EFI_PAGE_SHIFT);
		start = round_up(start, align);
		if (start + size > end || start + size < start)
			continue;
		if (allocate_at(start, size, EFI_LOADER_DATA) == EFI_SUCCESS) {
			*addr = start;
			return EFI_SUCCESS;
		}
	}
	return EFI_NOT_FOUND;
}

/* How many aligned slots of size the descriptor offers below limit. */
static unsigned long slots_in(const efi_memory_desc_t *md, unsigned long size, unsigned long align,
			      unsigned long limit)
{
	if (!usable(md) || !md->num_pages)
		return 0;
	unsigned long region_end = md->phys_addr + (md->num_pages << EFI_PAGE_SHIFT) - 1;
	if (region_end > limit)
		region_end = limit;
	if (region_end < size)
		return 0;
	unsigned long first = round_up(md->phys_addr, align);
	unsigned long last = round_down(region_end - size + 1, align);
	return first > last ? 0 : (last - first) / align + 1;
}

efi_status_t efi_random_alloc(unsigned long size, unsigned long align, unsigned long *addr,
			      unsigned long random_seed, int memory_type, unsigned long limit)
{
	stub_map m;
	efi_status_t status = begin_alloc(m, size, align);
	if (status != EFI_SUCCESS)
		return status;

	// The slot counts are kept in the map copy's virtual-address field.
	unsigned long total = 0;
	for (unsigned long i = 0; i < m.count(); i++) {
		efi_memory_desc_t *md = m.at(i);
		md->virt_addr = slots_in(md, size, align, limit);
		total += md->virt_addr;
	}
	if (!total)
		return EFI_NOT_FOUND;

	unsigned long target = static_cast<unsigned long>(
		(static_cast<unsigned __int128>(total) * (random_seed & 0xffffffffUL)) >> 32);
	for (unsigned long i = 0; i < m.count(); i++) {
		efi_memory_desc_t *md = m.at(i);
		if (target >= md->virt_addr) {
			target -= md->virt_addr;
			continue;
		}
		unsigned long pick = round_up(md->phys_addr, align) + target * align;
		status = allocate_at(pick, size, memory_type);
		if (status == EFI_SUCCESS)
			*addr = pick;
		return status;
	}
	return EFI_NOT_FOUND;
}

efi_status_t efi_allocate_pages(unsigned long size, unsigned long *addr, unsigned long max)
{
	return efi_high_alloc(size, 0, addr, max);
}

void efi_free(unsigned long size, unsigned long addr)
{
	if (!size)
		return;
	efi_bs()->free_pages(addr, round_up(size, EFI_ALLOC_ALIGN) >> EFI_PAGE_SHIFT);
}
