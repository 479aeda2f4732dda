/*
 * What the EFI stub's files share. The stub runs under the firmware, at
 * the address the firmware loaded the image, before the kernel relocated
 * itself: it reaches everything PC-relative and keeps no pointers in
 * initialised data.
 */
#pragma once

/* The firmware owns the FP/SIMD registers while the stub runs: libfdt is called directly. */
#define TOVEK_LIBFDT_DIRECT 1

#include "efi.h"

#define EFI_ALLOC_ALIGN 0x10000UL		/* the stub's allocation granule */
#define EFI_KIMG_ALIGN 0x200000UL		/* kernel image alignment */
#define EFI_KIMG_RANDOM_MASK 0x1e0000UL		/* random offset inside a 2 MB slot */
#define EFI_MMAP_NR_SLACK_SLOTS 8
#define EFI_MMAP_INITIAL_DESCS 32
#define EFI_FDT_MAX_SIZE 0x200000UL
#define EFI_RT_VIRTUAL_BASE 0x20000000UL
#define EFI_RANDOM_ALLOC_LIMIT ((1UL << 48) - 1)
#define EFI_RANDOM_SEED_SIZE 64
#define EFI_FILE_NAME_MAX 256			/* 16-bit characters, the NUL included */

/* The firmware memory-map request; a null desc_ver or key_ptr is not wanted. */
struct efi_boot_memmap {
	efi_memory_desc_t **map;
	unsigned long *map_size;
	unsigned long *desc_size;
	u32 *desc_ver;
	unsigned long *key_ptr;
	unsigned long *buff_size;
};

struct tovek_efi_memreserve {
	int size;
	int count;
	u64 next;
};
static_assert(sizeof(tovek_efi_memreserve) == 16, "the table later kernels read");

struct tovek_efi_random_seed {
	u32 size;
	u8 bits[];
};

extern "C" {
extern efi_system_table_t *efi_stub_systab;
extern bool efi_stub_quiet, efi_stub_nokaslr, efi_stub_nosoftreserve;

/* Stub main: returns the new device tree's address, or all ones. */
unsigned long efi_stub_main(efi_handle_t handle, efi_system_table_t *systab, unsigned long *image_addr);
}

/* Power-of-two alignment. */
static inline unsigned long round_down(unsigned long x, unsigned long a) { return x & ~(a - 1); }
static inline unsigned long round_up(unsigned long x, unsigned long a) { return round_down(x + a - 1, a); }

static inline efi_boot_services_t *efi_bs()
{
	return efi_stub_systab->boottime;
}

#define efi_desc_at(map, size, i) \
	(reinterpret_cast<efi_memory_desc_t *>(reinterpret_cast<char *>(map) + (i) * (size)))

/* Console. */
void efi_puts(const char *text);
void efi_info(const char *text);	/* "EFI stub: " + text, unless quiet */
void efi_err(const char *text);		/* "EFI stub: ERROR: " + text */

/* Command line. */
char *efi_convert_cmdline(const efi_loaded_image_t *image, int *size);
void efi_parse_options(const char *cmdline);
/*
 * The n-th name given with option (e.g. "initrd=") in cmdline, widened to
 * 16 bits with slashes turned into backslashes, into name[EFI_FILE_NAME_MAX].
 * Returns 1 with a name, 0 when there is no n-th one, -1 (with a message)
 * when it does not fit.
 */
int efi_file_name(const char *cmdline, const char *option, int n, efi_char16_t *name);

/* Memory. */
efi_status_t efi_get_memory_map(struct efi_boot_memmap *map);
efi_status_t efi_allocate_pages(unsigned long size, unsigned long *addr, unsigned long max);
efi_status_t efi_low_alloc_above(unsigned long size, unsigned long align, unsigned long *addr,
				 unsigned long min);
efi_status_t efi_random_alloc(unsigned long size, unsigned long align, unsigned long *addr,
			      unsigned long random_seed, int memory_type, unsigned long limit);
efi_status_t efi_high_alloc(unsigned long size, unsigned long align, unsigned long *addr,
			    unsigned long max);
void efi_free(unsigned long size, unsigned long addr);

/* Secure Boot as the firmware variables tell it; anything but disabled keeps "dtb=" out. */
enum efi_secureboot { EFI_SECUREBOOT_UNKNOWN, EFI_SECUREBOOT_DISABLED, EFI_SECUREBOOT_ENABLED };
efi_secureboot efi_secureboot_state();

/* Files named on the command line, loaded back to back. */
efi_status_t efi_load_files(efi_loaded_image_t *image, const char *cmdline, const char *option,
			    unsigned long limit, unsigned long *load_addr, unsigned long *load_size);

/* The new device tree and the exit from boot services. */
efi_status_t efi_allocate_fdt_and_exit_boot(void *handle, unsigned long *new_fdt_addr,
					    unsigned long initrd_addr, unsigned long initrd_size,
					    const char *cmdline, unsigned long fdt_addr,
					    unsigned long fdt_size);
/* Lay out the runtime map from a sorted memory map; returns its entry count. */
int efi_build_virtual_map(efi_memory_desc_t *map, unsigned long map_size, unsigned long desc_size,
			  efi_memory_desc_t *runtime_map);
