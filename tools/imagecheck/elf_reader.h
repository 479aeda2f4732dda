// What the image tools read from the linked kernel ELF file: its sections, symbols and dynamic relocations.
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

struct ElfSection {
  uint32_t type;
  uint64_t addr;
  uint64_t offset;  // in the file; within it unless type is SHT_NOBITS
  uint64_t size;
  uint64_t entsize;
};

// What the image tools read: imagecheck compares the boot image against it,
// sortextable finds the exception table through it.
struct ElfInfo {
  std::vector<ElfSection> sections;         // in header order, the null section first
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
