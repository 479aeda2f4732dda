/*
 * The EFI stub's main road: check the CPU, read the command line, place
 * the kernel, load the initial RAM disk and device tree, leave the
 * firmware's tables for the kernel, and hand over to the copied image.
 */
#include "stub.h"

#include <asm/sections.h>
#include <asm/sysreg.h>
#include <tovek/compiler.h>
#include <tovek/libfdt.h>
#include <tovek/string.h>

static efi_status_t get_random_bytes(unsigned long size, u8 *out)
{
	static const efi_guid_t rng_guid = EFI_RNG_PROTOCOL_GUID;
	efi_rng_protocol_t *rng = nullptr;
	efi_status_t status = efi_bs()->locate_protocol(&rng_guid, nullptr, reinterpret_cast<void **>(&rng));
	if (status != EFI_SUCCESS)
		return status;
	return rng->get_rng(rng, nullptr, size, out);
}

static unsigned long dram_base()
{
	efi_memory_desc_t *map;
	unsigned long map_size, desc_size, buff_size;
	efi_boot_memmap bm = { &map, &map_size, &desc_size, nullptr, nullptr, &buff_size };
	if (efi_get_memory_map(&bm) != EFI_SUCCESS)
		return ~0UL;
	unsigned long base = ~0UL;
	for (unsigned long i = 0; i < map_size / desc_size; i++) {
		const efi_memory_desc_t *md = efi_desc_at(map, desc_size, i);
		if ((md->attribute & EFI_MEMORY_WB) && md->phys_addr < base)
			base = md->phys_addr;
	}
	efi_bs()->free_pool(map);
	return base;
}

static efi_status_t place_kernel(unsigned long *image_addr, unsigned long *reserve_addr,
				 unsigned long *reserve_size, unsigned long dram)
{
	unsigned long kernel_size = _edata - _text;
	unsigned long kernel_memsize = _end - _text;
	unsigned long preferred = round_up(dram, EFI_KIMG_ALIGN);
	u64 seed = 0;
	efi_status_t status = EFI_NOT_FOUND;

	if (!efi_stub_nokaslr) {
		status = get_random_bytes(sizeof(seed), reinterpret_cast<u8 *>(&seed));
		if (status == EFI_NOT_FOUND) {
			efi_info("EFI_RNG_PROTOCOL unavailable\n");
			efi_stub_nokaslr = true;
		} else if (status != EFI_SUCCESS) {
			efi_err("efi_get_random_bytes() failed\n");
			efi_stub_nokaslr = true;
		}
	} else {
		efi_info("KASLR disabled on kernel command line\n");
	}

	if (seed) {
		unsigned long offset = (seed >> 32) & EFI_KIMG_RANDOM_MASK;
		*reserve_size = kernel_memsize + offset;
		status = efi_random_alloc(*reserve_size, EFI_KIMG_ALIGN, reserve_addr, seed, EFI_LOADER_DATA,
					  EFI_RANDOM_ALLOC_LIMIT);
		*image_addr = *reserve_addr + offset;
	} else {
		if (*image_addr == preferred)
			return EFI_SUCCESS;	// already where it belongs: no copy
		*image_addr = *reserve_addr = preferred;
		*reserve_size = round_up(kernel_memsize, EFI_ALLOC_ALIGN);
		efi_physical_addr_t a = preferred;
		status = efi_bs()->allocate_pages(EFI_ALLOCATE_ADDRESS, EFI_LOADER_DATA,
						  *reserve_size >> EFI_PAGE_SHIFT, &a);
	}

	if (status != EFI_SUCCESS) {
		*reserve_size = kernel_memsize;
		status = efi_low_alloc_above(*reserve_size, EFI_KIMG_ALIGN, reserve_addr, 8);
		if (status != EFI_SUCCESS) {
			*reserve_size = 0;
			return status;
		}
		*image_addr = *reserve_addr;
	}
	memcpy(reinterpret_cast<void *>(*image_addr), _text, kernel_size);
	return EFI_SUCCESS;
}

static efi_status_t get_var(const efi_char16_t *name, const efi_guid_t *guid, u32 *attr,
			    unsigned long *size, void *data)
{
	return efi_stub_systab->runtime->get_variable(name, guid, attr, size, data);
}

efi_secureboot efi_secureboot_state()
{
	static const efi_guid_t global = EFI_GLOBAL_VARIABLE_GUID;
	static const efi_guid_t shim = EFI_SHIM_LOCK_GUID;
	static const efi_char16_t sb_name[] = { 'S', 'e', 'c', 'u', 'r', 'e', 'B', 'o', 'o', 't', 0 };
	static const efi_char16_t setup_name[] = { 'S', 'e', 't', 'u', 'p', 'M', 'o', 'd', 'e', 0 };
	static const efi_char16_t mok_name[] = { 'M', 'o', 'k', 'S', 'B', 'S', 't', 'a', 't', 'e', 0 };
	u8 sb = 0, setup = 0, moksb = 0;
	unsigned long size = 1;
	u32 attr = 0;

	efi_status_t status = get_var(sb_name, &global, nullptr, &size, &sb);
	if (status == EFI_NOT_FOUND)
		return EFI_SECUREBOOT_DISABLED;
	if (status != EFI_SUCCESS)
		goto unknown;
	size = 1;
	if (get_var(setup_name, &global, nullptr, &size, &setup) != EFI_SUCCESS)
		goto unknown;
	if (sb == 0 || setup == 1)
		return EFI_SECUREBOOT_DISABLED;
	size = 1;
	if (get_var(mok_name, &shim, &attr, &size, &moksb) == EFI_SUCCESS &&
	    !(attr & EFI_VARIABLE_RUNTIME_ACCESS) && moksb == 1)
		return EFI_SECUREBOOT_DISABLED;
	efi_info("UEFI Secure Boot is enabled.\n");
	return EFI_SECUREBOOT_ENABLED;
unknown:
	efi_err("Could not determine UEFI Secure Boot status.\n");
	return EFI_SECUREBOOT_UNKNOWN;
}

static void install_random_seed()
{
	static const efi_guid_t rng_guid = EFI_RNG_PROTOCOL_GUID;
	static const efi_guid_t raw = EFI_RNG_ALGORITHM_RAW;
	static const efi_guid_t seed_guid = TOVEK_EFI_RANDOM_SEED_TABLE_GUID;
	efi_rng_protocol_t *rng;
	tovek_efi_random_seed *seed;

	if (efi_bs()->locate_protocol(&rng_guid, nullptr, reinterpret_cast<void **>(&rng)) != EFI_SUCCESS)
		return;
	if (efi_bs()->allocate_pool(EFI_RUNTIME_SERVICES_DATA, sizeof(*seed) + EFI_RANDOM_SEED_SIZE,
				    reinterpret_cast<void **>(&seed)) != EFI_SUCCESS)
		return;
	efi_status_t status = rng->get_rng(rng, &raw, EFI_RANDOM_SEED_SIZE, seed->bits);
	if (status == EFI_UNSUPPORTED)
		status = rng->get_rng(rng, nullptr, EFI_RANDOM_SEED_SIZE, seed->bits);
	if (status == EFI_SUCCESS) {
		seed->size = EFI_RANDOM_SEED_SIZE;
		status = efi_bs()->install_configuration_table(&seed_guid, seed);
	}
	if (status != EFI_SUCCESS)
		efi_bs()->free_pool(seed);
}

static void install_memreserve_table()
{
	static const efi_guid_t guid = TOVEK_EFI_MEMRESERVE_TABLE_GUID;
	tovek_efi_memreserve *rsv;
	if (efi_bs()->allocate_pool(EFI_LOADER_DATA, sizeof(*rsv), reinterpret_cast<void **>(&rsv)) != EFI_SUCCESS) {
		efi_err("Failed to allocate memreserve entry!\n");
		return;
	}
	rsv->size = 0;
	rsv->count = 0;
	rsv->next = 0;
	if (efi_bs()->install_configuration_table(&guid, rsv) != EFI_SUCCESS) {
		efi_err("Failed to install memreserve config table!\n");
		efi_bs()->free_pool(rsv);
	}
}

static void *firmware_fdt(unsigned long *size)
{
	static const efi_guid_t dt_guid = DEVICE_TREE_GUID;
	for (unsigned long i = 0; i < efi_stub_systab->nr_tables; i++) {
		if (!efi_guid_equal(efi_stub_systab->tables[i].guid, dt_guid))
			continue;
		void *fdt = efi_stub_systab->tables[i].table;
		if (fdt_check_header(fdt)) {
			efi_err("Invalid header detected on UEFI supplied FDT, ignoring ...\n");
			return nullptr;
		}
		*size = fdt_totalsize(fdt);
		return fdt;
	}
	return nullptr;
}

extern "C" unsigned long efi_stub_main(efi_handle_t handle, efi_system_table_t *systab, unsigned long *image_addr)
{
	static const efi_guid_t loaded_image_guid = LOADED_IMAGE_PROTOCOL_GUID;
	efi_loaded_image_t *image;
	unsigned long reserve_addr = 0, reserve_size = 0, dram;
	unsigned long loaded_fdt = 0, loaded_fdt_size = 0;
	unsigned long fdt_addr = 0, fdt_size = 0, initrd_addr = 0, initrd_size = 0, new_fdt_addr;
	char *cmdline;
	int cmdline_size = 0;
	efi_status_t status;

	if (systab->hdr.signature != EFI_SYSTEM_TABLE_SIGNATURE)
		return ~0UL;
	efi_stub_systab = systab;

	if ((read_sysreg(id_aa64mmfr0_el1) >> 24) & 0xf) {
		efi_err("This 64 KB granular kernel is not supported by your CPU\n");
		return ~0UL;
	}
	if (efi_bs()->handle_protocol(handle, &loaded_image_guid, reinterpret_cast<void **>(&image)) != EFI_SUCCESS) {
		efi_err("Failed to get loaded image protocol\n");
		return ~0UL;
	}
	dram = dram_base();
	if (dram == ~0UL) {
		efi_err("Failed to find DRAM base\n");
		return ~0UL;
	}
	cmdline = efi_convert_cmdline(image, &cmdline_size);
	if (!cmdline) {
		efi_err("getting command line via LOADED_IMAGE_PROTOCOL\n");
		return ~0UL;
	}
	efi_parse_options(cmdline);

	efi_info("Booting Tovek Kernel...\n");

	// PENDING(fb): the framebuffer (graphics output protocol into screen_info)
	// waits for an EFI framebuffer driver; no screen is recorded until then.

	status = place_kernel(image_addr, &reserve_addr, &reserve_size, dram);
	if (status != EFI_SUCCESS) {
		efi_err("Failed to relocate kernel\n");
		goto fail_free_cmdline;
	}

	if (efi_secureboot_state() != EFI_SECUREBOOT_DISABLED) {
		if (strstr(cmdline, "dtb="))
			efi_info("Ignoring DTB from command line.\n");
	} else {
		status = efi_load_files(image, cmdline, "dtb=", ~0UL, &fdt_addr, &fdt_size);
		if (status != EFI_SUCCESS) {
			efi_err("Failed to load device tree!\n");
			goto fail_free_image;
		}
	}

	loaded_fdt = fdt_addr;
	loaded_fdt_size = fdt_size;
	if (fdt_addr) {
		efi_info("Using DTB from command line\n");
	} else {
		fdt_addr = reinterpret_cast<unsigned long>(firmware_fdt(&fdt_size));
		if (fdt_addr)
			efi_info("Using DTB from configuration table\n");
		else
			efi_info("Generating empty DTB\n");
	}

	status = efi_load_files(image, cmdline, "initrd=", round_down(*image_addr, 1UL << 30) + (1UL << 47),
				&initrd_addr, &initrd_size);
	if (status != EFI_SUCCESS)
		efi_err("Failed initrd from command line!\n");

	install_random_seed();
	install_memreserve_table();

	status = efi_allocate_fdt_and_exit_boot(handle, &new_fdt_addr, initrd_addr, initrd_size, cmdline,
						fdt_addr, fdt_size);
	if (status == EFI_SUCCESS)
		return new_fdt_addr;

	efi_err("Failed to update FDT and exit boot services\n");
	efi_free(initrd_size, initrd_addr);
	efi_free(loaded_fdt_size, loaded_fdt);
fail_free_image:
	efi_free(reserve_size, reserve_addr);
fail_free_cmdline:
	efi_free(cmdline_size + 1, reinterpret_cast<unsigned long>(cmdline));
	return ~0UL;
}
