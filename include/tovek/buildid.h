/* The GNU build id of a mapped ELF file. */
#pragma once

#include <tovek/types.h>

#define BUILD_ID_SIZE_MAX 20

struct vm_area_struct;

extern "C" {
int build_id_parse(struct vm_area_struct *vma, unsigned char *build_id, u32 *size);
}

/*
 * The build id from the first page of an ELF file (page_addr, PAGE_SIZE
 * bytes): 0 with build_id filled (zero-padded to 20 bytes), or -EINVAL.
 */
int build_id_parse_page(const void *page_addr, unsigned char *build_id, u32 *size);
