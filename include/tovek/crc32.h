/*
 * CRC-32 (IEEE 802.3, bit-reflected and, as crc32_be, most significant
 * bit first) and CRC-32C (Castagnoli). None of
 * these inverts its input or output: callers apply their protocol's
 * initial value and final complement.
 */
#pragma once

#include <tovek/types.h>

extern "C" {
/* With the CPU's CRC32 instructions when it has them. */
u32 crc32_le(u32 crc, const unsigned char *p, size_t len);
u32 __crc32c_le(u32 crc, const unsigned char *p, size_t len);

/* Table-driven, eight bytes per step. */
u32 crc32_le_base(u32 crc, const unsigned char *p, size_t len);
u32 __crc32c_le_base(u32 crc, const unsigned char *p, size_t len);

/* Polynomial 0x04c11db7, most significant bit first, one byte per step. */
u32 crc32_be(u32 crc, const unsigned char *p, size_t len);
}
