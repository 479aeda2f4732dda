// The exception-table sorter: its entry format and its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tovek::sortextable {

struct SortResult {
  bool ok = false;
  std::string error;       // set when !ok; the file is then unchanged
  size_t entries = 0;      // entries in the table
  size_t moved = 0;        // entries that changed place
};

// Sorts the exception table of a linked ELF64 little-endian kernel in place,
// by instruction address. The table is found through the symbols
// __start___ex_table and __stop___ex_table. Entries are 12 bytes: two
// 32-bit displacements, each relative to its own field, then type and data
// (16 bits each). A moved entry gets both displacements recomputed so that
// it still names the same instruction and fix-up. Every offset is
// bounds-checked: a damaged file is reported, never written.
SortResult sort_extable(std::span<uint8_t> file);

}  // namespace tovek::sortextable
