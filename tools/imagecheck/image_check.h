// Checking a boot image against the ELF file it was made from: the header offsets and the check itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "elf_reader.h"

namespace tovek::imagecheck {

// Offsets inside the boot image header; the firmware-facing PE/COFF headers
// sit at fixed places because the image is built with one fixed layout.
inline constexpr size_t kPeHeaderOffset = 0x40;
inline constexpr size_t kCoffHeaderOffset = kPeHeaderOffset + 4;
inline constexpr size_t kOptionalHeaderOffset = kCoffHeaderOffset + 20;
inline constexpr size_t kOptionalHeaderSize = 0xa0;
inline constexpr size_t kSectionTableOffset = kOptionalHeaderOffset + kOptionalHeaderSize;
inline constexpr size_t kSectionHeaderSize = 40;
inline constexpr size_t kHeaderEnd = kSectionTableOffset + 2 * kSectionHeaderSize;

// Returns one message "<what>: expected X, got Y" per failed check; empty
// means the image matches the ELF file it was made from.
std::vector<std::string> check_image(std::span<const uint8_t> image, const ElfInfo& elf);

}  // namespace tovek::imagecheck
