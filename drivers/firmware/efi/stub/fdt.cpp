/*
 * The device tree the kernel boots with, the exit from boot services and
 * the runtime services' virtual map.
 */
#include "stub.h"

#include <tovek/compiler.h>
#include <tovek/libfdt.h>
#include <tovek/sort.h>
#include <tovek/string.h>

static int setprop_u64(void *fdt, int node, const char *name, u64 value)
{
	fdt64_t v = cpu_to_fdt64(value);
	return fdt_setprop(fdt, node, name, &v, sizeof(v));
}

static int setprop_u32(void *fdt, int node, const char *name, u32 value)
{
	fdt32_t v = cpu_to_fdt32(value);
	return fdt_setprop(fdt, node, name, &v, sizeof(v));
}

static efi_status_t update_fdt(void *orig_fdt, unsigned long orig_fdt_size, void *fdt, int new_fdt_size,
			       const char *cmdline, u64 initrd_addr, u64 initrd_size)
{
	int status;
	if (orig_fdt) {
		if (fdt_check_header(orig_fdt)) {
			efi_err("Device Tree header not valid!\n");
			return EFI_LOAD_ERROR;
		}
		if (orig_fdt_size && fdt_totalsize(orig_fdt) > orig_fdt_size) {
			efi_err("Truncated device tree! foo!\n");
			return EFI_LOAD_ERROR;
		}
		status = fdt_open_into(orig_fdt, fdt, new_fdt_size);
	} else {
		status = fdt_create_empty_tree(fdt, new_fdt_size);
		if (!status)
			status = setprop_u32(fdt, 0, "#address-cells", 2);
		if (!status)
			status = setprop_u32(fdt, 0, "#size-cells", 2);
	}
	if (status)
		goto fdt_fail;

	// The kernel takes reserved regions from the EFI memory map instead.
	while (fdt_num_mem_rsv(fdt) > 0) {
		status = fdt_del_mem_rsv(fdt, 0);
		if (status)
			goto fdt_fail;
	}

	{
		int node = fdt_subnode_offset(fdt, 0, "chosen");
		if (node < 0)
			node = fdt_add_subnode(fdt, 0, "chosen");
		if (node < 0) {
			status = node;
			goto fdt_fail;
		}
		if (cmdline && *cmdline) {
			status = fdt_setprop(fdt, node, "bootargs", cmdline, strlen(cmdline) + 1);
			if (status)
				goto fdt_fail;
		}
		if (initrd_size) {
			status = setprop_u64(fdt, node, "tovek,initrd-start", initrd_addr);
			if (!status)
				status = setprop_u64(fdt, node, "tovek,initrd-end", initrd_addr + initrd_size);
			if (status)
				goto fdt_fail;
		}
		status = setprop_u64(fdt, node, "tovek,uefi-system-table",
				     reinterpret_cast<unsigned long>(efi_stub_systab));
		if (!status)
			status = setprop_u64(fdt, node, "tovek,uefi-mmap-start", ~0ULL);
		if (!status)
			status = setprop_u32(fdt, node, "tovek,uefi-mmap-size", ~0U);
		if (!status)
			status = setprop_u32(fdt, node, "tovek,uefi-mmap-desc-size", ~0U);
		if (!status)
			status = setprop_u32(fdt, node, "tovek,uefi-mmap-desc-ver", ~0U);
		if (status)
			goto fdt_fail;

		if (!efi_stub_nokaslr) {
			static const efi_guid_t rng_guid = EFI_RNG_PROTOCOL_GUID;
			efi_rng_protocol_t *rng;
			u64 seed;
			if (efi_bs()->locate_protocol(&rng_guid, nullptr, reinterpret_cast<void **>(&rng)) ==
				    EFI_SUCCESS &&
			    rng->get_rng(rng, nullptr, sizeof(seed), reinterpret_cast<u8 *>(&seed)) == EFI_SUCCESS) {
				status = fdt_setprop(fdt, node, "kaslr-seed", &seed, sizeof(seed));
				if (status)
					goto fdt_fail;
			}
		}
	}

	status = fdt_pack(fdt);
	if (status)
		goto fdt_fail;
	return EFI_SUCCESS;

fdt_fail:
	efi_err("Unable to construct new device tree.\n");
	return EFI_LOAD_ERROR;
}

static efi_status_t update_fdt_memmap(void *fdt, u64 mmap, u32 size, u32 desc_size, u32 desc_ver)
{
	int node = fdt_path_offset(fdt, "/chosen");
	if (node < 0)
		return EFI_LOAD_ERROR;
	fdt64_t m = cpu_to_fdt64(mmap);
	fdt32_t s = cpu_to_fdt32(size), d = cpu_to_fdt32(desc_size), v = cpu_to_fdt32(desc_ver);
	if (fdt_setprop_inplace(fdt, node, "tovek,uefi-mmap-start", &m, sizeof(m)) ||
	    fdt_setprop_inplace(fdt, node, "tovek,uefi-mmap-size", &s, sizeof(s)) ||
	    fdt_setprop_inplace(fdt, node, "tovek,uefi-mmap-desc-size", &d, sizeof(d)) ||
	    fdt_setprop_inplace(fdt, node, "tovek,uefi-mmap-desc-ver", &v, sizeof(v)))
		return EFI_LOAD_ERROR;
	return EFI_SUCCESS;
}

static int cmp_mem_desc(const void *a, const void *b)
{
	u64 x = static_cast<const efi_memory_desc_t *>(a)->phys_addr;
	u64 y = static_cast<const efi_memory_desc_t *>(b)->phys_addr;
	return x < y ? -1 : x > y;
}

#define CACHEABILITY_MASK 0x800000000000000fULL

/* Runs may only merge when they are physically adjacent and of one kind. */
static bool regions_differ(const efi_memory_desc_t *prev, const efi_memory_desc_t *md)
{
	if (prev->phys_addr + (prev->num_pages << EFI_PAGE_SHIFT) != md->phys_addr)
		return true;
	return (prev->attribute ^ md->attribute) & (EFI_MEMORY_RUNTIME | CACHEABILITY_MASK);
}

int efi_build_virtual_map(efi_memory_desc_t *map, unsigned long map_size, unsigned long desc_size,
			  efi_memory_desc_t *runtime_map)
{
	unsigned long nr = map_size / desc_size;
	sort(map, nr, desc_size, cmp_mem_desc, nullptr);

	u64 efi_virt_base = EFI_RT_VIRTUAL_BASE, paddr = 0;
	const efi_memory_desc_t *prev = nullptr;
	int count = 0;
	char *out = reinterpret_cast<char *>(runtime_map);
	for (unsigned long i = 0; i < nr; i++) {
		efi_memory_desc_t *md = efi_desc_at(map, desc_size, i);
		if (!(md->attribute & EFI_MEMORY_RUNTIME))
			continue;
		u64 size = md->num_pages << EFI_PAGE_SHIFT;
		if (!prev || regions_differ(prev, md)) {
			paddr = round_down(md->phys_addr, EFI_ALLOC_ALIGN);
			size += md->phys_addr - paddr;
			if (IS_ALIGNED(md->phys_addr, EFI_KIMG_ALIGN) && size >= EFI_KIMG_ALIGN)
				efi_virt_base = round_up(efi_virt_base, EFI_KIMG_ALIGN);
			else
				efi_virt_base = round_up(efi_virt_base, EFI_ALLOC_ALIGN);
		}
		md->virt_addr = efi_virt_base + md->phys_addr - paddr;
		efi_virt_base += size;
		// Later runs of the same kind start where this one's copy ended.
		paddr = md->phys_addr + (md->num_pages << EFI_PAGE_SHIFT);
		memcpy(out, md, desc_size);
		out += desc_size;
		count++;
		prev = md;
	}
	return count;
}

struct exit_state {
	efi_memory_desc_t *map, *runtime_map;
	unsigned long map_size, desc_size;
	u32 desc_ver;
	int runtime_entries;
	void *fdt;
};

/* Run just before each ExitBootServices: nothing may allocate any more. */
static efi_status_t exit_boot_func(exit_state *p)
{
	p->runtime_entries = efi_build_virtual_map(p->map, p->map_size, p->desc_size, p->runtime_map);
	return update_fdt_memmap(p->fdt, reinterpret_cast<unsigned long>(p->map), p->map_size,
				 p->desc_size, p->desc_ver);
}

static efi_status_t exit_boot(efi_handle_t handle, exit_state *p, unsigned long buff_size, unsigned long key)
{
	efi_status_t status = exit_boot_func(p);
	if (status != EFI_SUCCESS)
		goto free_map;
	status = efi_bs()->exit_boot_services(handle, key);
	if (status == EFI_INVALID_PARAMETER) {
		// The map changed since it was read: read it again into the same
		// buffer (no allocation is allowed any more) and try once more.
		p->map_size = buff_size;
		status = efi_bs()->get_memory_map(&p->map_size, p->map, &key, &p->desc_size, &p->desc_ver);
		if (status != EFI_SUCCESS)
			return status;	// boot services may be gone: nothing can be freed
		status = exit_boot_func(p);
		if (status != EFI_SUCCESS)
			return status;
		status = efi_bs()->exit_boot_services(handle, key);
	}
	return status;

free_map:
	efi_bs()->free_pool(p->map);
	return status;
}

efi_status_t efi_allocate_fdt_and_exit_boot(void *handle, unsigned long *new_fdt_addr,
					    unsigned long initrd_addr, unsigned long initrd_size,
					    const char *cmdline, unsigned long fdt_addr,
					    unsigned long fdt_size)
{
	efi_memory_desc_t *runtime_map, *map;
	unsigned long map_size, desc_size, buff_size, key;
	u32 desc_ver;
	efi_boot_memmap bm = { &runtime_map, &map_size, &desc_size, &desc_ver, &key, &buff_size };

	// The runtime map is built later into a buffer taken now.
	efi_status_t status = efi_get_memory_map(&bm);
	if (status != EFI_SUCCESS) {
		efi_err("Unable to retrieve UEFI memory map.\n");
		return status;
	}

	efi_info("Exiting boot services and installing virtual address map...\n");

	status = efi_high_alloc(EFI_FDT_MAX_SIZE, EFI_FDT_MAX_SIZE, new_fdt_addr, ~0UL);
	if (status != EFI_SUCCESS) {
		efi_err("Unable to allocate memory for new device tree.\n");
		goto fail;
	}

	// The last allocation: its key is the one ExitBootServices wants.
	bm.map = &map;
	status = efi_get_memory_map(&bm);
	if (status != EFI_SUCCESS)
		goto fail_free_new_fdt;

	status = update_fdt(reinterpret_cast<void *>(fdt_addr), fdt_size, reinterpret_cast<void *>(*new_fdt_addr),
			    EFI_FDT_MAX_SIZE, cmdline, initrd_addr, initrd_size);
	if (status != EFI_SUCCESS) {
		efi_bs()->free_pool(map);
		goto fail_free_new_fdt;
	}

	{
		exit_state p = { map, runtime_map, map_size, desc_size, desc_ver, 0,
				 reinterpret_cast<void *>(*new_fdt_addr) };
		status = exit_boot(handle, &p, buff_size, key);
		if (status != EFI_SUCCESS) {
			efi_err("Exit boot services failed.\n");
			return status;	// past this point nothing may be freed safely
		}

		status = efi_stub_systab->runtime->set_virtual_address_map(
			p.runtime_entries * p.desc_size, p.desc_size, p.desc_ver, runtime_map);
		if (status != EFI_SUCCESS) {
			// Zero virtual addresses tell the kernel no map is installed.
			for (unsigned long i = 0; i < p.map_size / p.desc_size; i++) {
				efi_memory_desc_t *md = efi_desc_at(p.map, p.desc_size, i);
				if (md->attribute & EFI_MEMORY_RUNTIME)
					md->virt_addr = 0;
			}
		}
	}
	return EFI_SUCCESS;

fail_free_new_fdt:
	efi_free(EFI_FDT_MAX_SIZE, *new_fdt_addr);
fail:
	efi_bs()->free_pool(runtime_map);
	return status;
}
