/*
 * Files named on the command line ("initrd=", "dtb="), read from the
 * volume the image was loaded from, back to back into one block.
 */
#include "stub.h"

#include <tovek/compiler.h>
#include <tovek/string.h>

#define MAX_FILES 32

static efi_status_t file_size(efi_file_protocol_t *file, unsigned long *size)
{
	static const efi_guid_t info_guid = EFI_FILE_INFO_GUID;
	efi_file_info_t *info = nullptr;
	unsigned long info_size = sizeof(*info) + 64;

	for (;;) {
		efi_status_t status = efi_bs()->allocate_pool(EFI_LOADER_DATA, info_size,
							      reinterpret_cast<void **>(&info));
		if (status != EFI_SUCCESS) {
			efi_puts("Failed to alloc mem for file info\n");
			return status;
		}
		status = file->get_info(file, &info_guid, &info_size, info);
		if (status == EFI_SUCCESS)
			break;
		efi_bs()->free_pool(info);
		if (status != EFI_BUFFER_TOO_SMALL) {
			efi_puts("Failed to get initrd info\n");
			return status;
		}
		if (!info_size) {
			efi_puts("Failed to get file info size\n");
			return status;
		}
	}
	*size = info->file_size;
	efi_bs()->free_pool(info);
	return EFI_SUCCESS;
}

efi_status_t efi_load_files(efi_loaded_image_t *image, const char *cmdline, const char *option,
			    unsigned long limit, unsigned long *load_addr, unsigned long *load_size)
{
	*load_addr = 0;
	*load_size = 0;
	if (!cmdline)
		return EFI_SUCCESS;

	struct entry {
		efi_file_protocol_t *file;
		unsigned long size;
	};
	entry *files = nullptr;
	efi_file_protocol_t *root = nullptr;
	efi_char16_t name[EFI_FILE_NAME_MAX];
	unsigned long total = 0, addr = 0;
	int nr = 0;
	efi_status_t status = EFI_SUCCESS;

	int found = efi_file_name(cmdline, option, 0, name);
	if (found == 0)
		return EFI_SUCCESS;

	status = efi_bs()->allocate_pool(EFI_LOADER_DATA, MAX_FILES * sizeof(entry),
					 reinterpret_cast<void **>(&files));
	if (status != EFI_SUCCESS) {
		efi_err("Failed to alloc mem for file handle list\n");
		return status;
	}

	static const efi_guid_t fs_guid = SIMPLE_FILE_SYSTEM_GUID;
	efi_simple_file_system_protocol_t *fs;
	status = efi_bs()->handle_protocol(image->device_handle, &fs_guid, reinterpret_cast<void **>(&fs));
	if (status != EFI_SUCCESS) {
		efi_puts("Failed to handle fs_proto\n");
		goto out;
	}
	status = fs->open_volume(fs, &root);
	if (status != EFI_SUCCESS) {
		efi_puts("Failed to open volume\n");
		root = nullptr;
		goto out;
	}

	for (int n = 0; found; found = efi_file_name(cmdline, option, ++n, name)) {
		if (found < 0) {
			status = EFI_INVALID_PARAMETER;
			goto out;
		}
		if (nr == MAX_FILES) {
			efi_err("Too many files on the command line\n");
			status = EFI_INVALID_PARAMETER;
			goto out;
		}
		efi_file_protocol_t *file;
		status = root->open(root, &file, name, EFI_FILE_MODE_READ, 0);
		if (status != EFI_SUCCESS) {
			efi_puts("Failed to open file: ");
			char narrow[EFI_FILE_NAME_MAX];
			int i = 0;
			for (; name[i]; i++)
				narrow[i] = static_cast<char>(name[i]);
			narrow[i] = '\0';
			efi_puts(narrow);
			efi_puts("\n");
			goto out;
		}
		files[nr].file = file;
		files[nr].size = 0;
		nr++;
		status = file_size(file, &files[nr - 1].size);
		if (status != EFI_SUCCESS)
			goto out;
		total += files[nr - 1].size;
	}

	if (total) {
		status = efi_high_alloc(total, EFI_ALLOC_ALIGN, &addr, limit);
		if (status != EFI_SUCCESS) {
			efi_err("Failed to alloc highmem for files\n");
			goto out;
		}
		if (addr > limit) {
			efi_err("We've run out of free low memory\n");
			status = EFI_INVALID_PARAMETER;
			goto out_free;
		}
		unsigned long at = addr;
		for (int i = 0; i < nr; i++) {
			unsigned long left = files[i].size;
			while (left) {
				unsigned long chunk = left;
				status = files[i].file->read(files[i].file, &chunk, reinterpret_cast<void *>(at));
				if (status != EFI_SUCCESS || !chunk) {
					efi_err("Failed to read file\n");
					status = status != EFI_SUCCESS ? status : EFI_LOAD_ERROR;
					goto out_free;
				}
				at += chunk;
				left -= chunk;
			}
		}
	}
	*load_addr = addr;
	*load_size = total;
	goto out;

out_free:
	efi_free(total, addr);
out:
	for (int i = 0; i < nr; i++)
		files[i].file->close(files[i].file);
	if (root)
		root->close(root);
	efi_bs()->free_pool(files);
	return status;
}
