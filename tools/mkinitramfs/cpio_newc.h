// The cpio "newc" packer: entries in, archive bytes out, the same bytes for the same input.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "entry.h"

namespace tovek::mkinitramfs {

// Packs entries, in order, into a cpio "newc" archive ending with the
// TRAILER!!! entry and padded to 512 bytes. Inode numbers count from 1 and
// all times and owners are 0, so the same input always gives the same bytes.
// Every data size must fit in 32 bits (the parser enforces it).
std::vector<uint8_t> pack_newc(std::span<const Entry> entries);

}  // namespace tovek::mkinitramfs
