#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovek::imagecheck {

struct RelaEntry {
  uint64_t offset;
  uint64_t info;
  int64_t addend;

  uint32_t type() const { return static_cast<uint32_t>(info); }
};

// Only what imagecheck compares the boot image against.
struct ElfInfo {
  std::map<std::string, uint64_t> symbols;  // defined symbols by name
  bool has_rela_dyn = false;
  std::vector<RelaEntry> rela_dyn;

  std::optional<uint64_t> symbol(const std::string& name) const;
};

struct ElfReadResult {
  std::optional<ElfInfo> info;
  std::string error;  // set when info is empty
};

// Reads an ELF64 little-endian file held in memory. Every offset is
// bounds-checked: a truncated or damaged file gives an error, never a crash.
ElfReadResult read_elf(std::span<const uint8_t> file);

}  // namespace tovek::imagecheck
