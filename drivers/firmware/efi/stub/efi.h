/*
 * The UEFI boot-time interface as the stub uses it: status codes, the
 * system table, boot and runtime services, and the protocols it opens.
 * Only the members the stub calls are typed; the others keep their slot.
 * Firmware calls follow the normal AArch64 procedure call standard.
 */
#pragma once

#include <tovek/types.h>

typedef unsigned long efi_status_t;
typedef void *efi_handle_t;
typedef u16 efi_char16_t;
typedef u64 efi_physical_addr_t;

#define EFI_ERR(n) ((1UL << 63) | (n))
#define EFI_SUCCESS 0UL
#define EFI_LOAD_ERROR EFI_ERR(1)
#define EFI_INVALID_PARAMETER EFI_ERR(2)
#define EFI_UNSUPPORTED EFI_ERR(3)
#define EFI_BUFFER_TOO_SMALL EFI_ERR(5)
#define EFI_OUT_OF_RESOURCES EFI_ERR(9)
#define EFI_NOT_FOUND EFI_ERR(14)

struct efi_guid_t {
	u32 a;
	u16 b, c;
	u8 d[8];
};

static inline bool efi_guid_equal(const efi_guid_t &x, const efi_guid_t &y)
{
	return __builtin_memcmp(&x, &y, sizeof(x)) == 0;
}

#define EFI_GUID(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7) \
	efi_guid_t { a, b, c, { d0, d1, d2, d3, d4, d5, d6, d7 } }

#define LOADED_IMAGE_PROTOCOL_GUID EFI_GUID(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
#define EFI_RNG_PROTOCOL_GUID EFI_GUID(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44)
#define EFI_RNG_ALGORITHM_RAW EFI_GUID(0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61)
#define SIMPLE_FILE_SYSTEM_GUID EFI_GUID(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
#define EFI_FILE_INFO_GUID EFI_GUID(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
#define DEVICE_TREE_GUID EFI_GUID(0xb1b621d5, 0xf19c, 0x41a5, 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0)
#define EFI_GLOBAL_VARIABLE_GUID EFI_GUID(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c)
#define EFI_SHIM_LOCK_GUID EFI_GUID(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23)
#define TOVEK_EFI_MEMRESERVE_TABLE_GUID EFI_GUID(0x888eb0c6, 0x8ede, 0x4ff5, 0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2)
#define TOVEK_EFI_RANDOM_SEED_TABLE_GUID EFI_GUID(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b)

#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ULL /* "IBI SYST" */

/* Memory types and attributes of the memory map. */
#define EFI_LOADER_DATA 2
#define EFI_RUNTIME_SERVICES_DATA 6
#define EFI_CONVENTIONAL_MEMORY 7
#define EFI_MEMORY_WB 0x8ULL
#define EFI_MEMORY_SP 0x40000ULL
#define EFI_MEMORY_RUNTIME (1ULL << 63)
#define EFI_PAGE_SHIFT 12
#define EFI_PAGE_SIZE (1UL << EFI_PAGE_SHIFT)

/* AllocatePages kinds, LocateHandle search kinds, file modes. */
#define EFI_ALLOCATE_ADDRESS 2
#define EFI_LOCATE_BY_PROTOCOL 2
#define EFI_FILE_MODE_READ 1ULL
#define EFI_VARIABLE_RUNTIME_ACCESS 0x4

struct efi_memory_desc_t {
	u32 type;
	u32 pad;
	u64 phys_addr;
	u64 virt_addr;
	u64 num_pages;
	u64 attribute;
};
static_assert(sizeof(efi_memory_desc_t) == 40, "the firmware's memory descriptor");

struct efi_table_hdr_t {
	u64 signature;
	u32 revision;
	u32 headersize;
	u32 crc32;
	u32 reserved;
};

struct efi_simple_text_output_t {
	void *reset;
	efi_status_t (*output_string)(efi_simple_text_output_t *self, const efi_char16_t *text);
};

struct efi_boot_services_t {
	efi_table_hdr_t hdr;
	void *raise_tpl, *restore_tpl;
	efi_status_t (*allocate_pages)(int kind, int mem_type, unsigned long pages, efi_physical_addr_t *addr);
	efi_status_t (*free_pages)(efi_physical_addr_t addr, unsigned long pages);
	efi_status_t (*get_memory_map)(unsigned long *size, void *map, unsigned long *key,
				       unsigned long *desc_size, u32 *desc_ver);
	efi_status_t (*allocate_pool)(int mem_type, unsigned long size, void **buffer);
	efi_status_t (*free_pool)(void *buffer);
	void *create_event, *set_timer, *wait_for_event, *signal_event, *close_event, *check_event;
	void *install_protocol_interface, *reinstall_protocol_interface, *uninstall_protocol_interface;
	efi_status_t (*handle_protocol)(efi_handle_t handle, const efi_guid_t *guid, void **iface);
	void *reserved;
	void *register_protocol_notify;
	efi_status_t (*locate_handle)(int search, const efi_guid_t *guid, void *key,
				      unsigned long *size, efi_handle_t *buffer);
	void *locate_device_path;
	efi_status_t (*install_configuration_table)(const efi_guid_t *guid, void *table);
	void *load_image, *start_image, *exit, *unload_image;
	efi_status_t (*exit_boot_services)(efi_handle_t image, unsigned long key);
	void *get_next_monotonic_count, *stall, *set_watchdog_timer;
	void *connect_controller, *disconnect_controller;
	void *open_protocol, *close_protocol, *open_protocol_information;
	void *protocols_per_handle, *locate_handle_buffer;
	efi_status_t (*locate_protocol)(const efi_guid_t *guid, void *registration, void **iface);
};

struct efi_runtime_services_t {
	efi_table_hdr_t hdr;
	void *get_time, *set_time, *get_wakeup_time, *set_wakeup_time;
	efi_status_t (*set_virtual_address_map)(unsigned long map_size, unsigned long desc_size,
						u32 desc_ver, efi_memory_desc_t *map);
	void *convert_pointer;
	efi_status_t (*get_variable)(const efi_char16_t *name, const efi_guid_t *vendor, u32 *attr,
				     unsigned long *size, void *data);
};

struct efi_config_table_t {
	efi_guid_t guid;
	void *table;
};

struct efi_system_table_t {
	efi_table_hdr_t hdr;
	efi_char16_t *fw_vendor;
	u32 fw_revision;
	efi_handle_t con_in_handle;
	void *con_in;
	efi_handle_t con_out_handle;
	efi_simple_text_output_t *con_out;
	efi_handle_t stderr_handle;
	void *stderr;
	efi_runtime_services_t *runtime;
	efi_boot_services_t *boottime;
	unsigned long nr_tables;
	efi_config_table_t *tables;
};
static_assert(__builtin_offsetof(efi_system_table_t, boottime) == 96, "the firmware's system table");

struct efi_loaded_image_t {
	u32 revision;
	efi_handle_t parent_handle;
	efi_system_table_t *system_table;
	efi_handle_t device_handle;
	void *file_path;
	void *reserved;
	u32 load_options_size;
	void *load_options;
	void *image_base;
	u64 image_size;
	u32 image_code_type, image_data_type;
	void *unload;
};
static_assert(__builtin_offsetof(efi_loaded_image_t, load_options) == 56, "the firmware's loaded image");

struct efi_file_protocol_t {
	u64 revision;
	efi_status_t (*open)(efi_file_protocol_t *self, efi_file_protocol_t **file, const efi_char16_t *name,
			     u64 mode, u64 attributes);
	efi_status_t (*close)(efi_file_protocol_t *self);
	void *delete_file;
	efi_status_t (*read)(efi_file_protocol_t *self, unsigned long *size, void *buffer);
	void *write, *get_position, *set_position;
	efi_status_t (*get_info)(efi_file_protocol_t *self, const efi_guid_t *type, unsigned long *size,
				 void *buffer);
};

struct efi_simple_file_system_protocol_t {
	u64 revision;
	efi_status_t (*open_volume)(efi_simple_file_system_protocol_t *self, efi_file_protocol_t **root);
};

struct efi_file_info_t {
	u64 size;
	u64 file_size;
	u64 physical_size;
	u8 times[3 * 16];
	u64 attribute;
	efi_char16_t file_name[];
};

struct efi_rng_protocol_t {
	void *get_info;
	efi_status_t (*get_rng)(efi_rng_protocol_t *self, const efi_guid_t *algorithm, unsigned long size,
				u8 *out);
};
