/*
 * The arm64 boot image header: 64 bytes at file offset 0, little-endian,
 * written by head.S and read by boot loaders.
 */
#pragma once

#define ARM64_IMAGE_MAGIC 0x644d5241 /* "ARM\x64" */
#define ARM64_IMAGE_CODE0 0x91005a4d /* add x13, x18, #0x16: also "MZ" */

#define ARM64_IMAGE_FLAG_BE 0
#define ARM64_IMAGE_FLAG_PAGE_SIZE_64K 3
#define ARM64_IMAGE_FLAG_ANY_PHYS 1
#define ARM64_IMAGE_FLAGS \
	(ARM64_IMAGE_FLAG_BE | (ARM64_IMAGE_FLAG_PAGE_SIZE_64K << 1) | (ARM64_IMAGE_FLAG_ANY_PHYS << 3))

#define ARM64_IMAGE_PE_OFFSET 0x40

#ifndef __ASSEMBLY__
#include <tovek/types.h>

struct arm64_image_header {
	u32 code0;
	u32 code1;
	u64 text_offset;
	u64 image_size;
	u64 flags;
	u64 res2;
	u64 res3;
	u64 res4;
	u32 magic;
	u32 res5; /* file offset of the PE header */
};

static_assert(sizeof(struct arm64_image_header) == 64);
static_assert(__builtin_offsetof(struct arm64_image_header, image_size) == 16);
static_assert(__builtin_offsetof(struct arm64_image_header, flags) == 24);
static_assert(__builtin_offsetof(struct arm64_image_header, magic) == 56);
static_assert(__builtin_offsetof(struct arm64_image_header, res5) == 60);
static_assert(ARM64_IMAGE_FLAGS == 0xe);
#endif
