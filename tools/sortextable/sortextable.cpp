// Sorting the exception table of a linked kernel ELF file in place, keeping every entry's targets.
#include "sortextable.h"

#include <algorithm>
#include <vector>

#include "elf_reader.h"
#include "le_bytes.h"

namespace tovek::sortextable {

namespace {

using imagecheck::ElfSection;
using imagecheck::load_le;

constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_RELA = 4;
constexpr uint32_t SHT_NOBITS = 8;
constexpr size_t ENTRY_SIZE = 12;

void store(std::span<uint8_t> bytes, uint64_t offset, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

struct Entry {
  uint64_t insn, fixup;  // absolute addresses
  uint16_t type, data;
  size_t index;          // place before sorting
};

SortResult fail(std::string why) {
  SortResult r;
  r.error = std::move(why);
  return r;
}

}  // namespace

SortResult sort_extable(std::span<uint8_t> file) {
  imagecheck::ElfReadResult elf = imagecheck::read_elf(file);
  if (!elf.info) return fail(elf.error);
  const std::vector<ElfSection>& sections = elf.info->sections;

  auto start = elf.info->symbol("__start___ex_table");
  auto stop = elf.info->symbol("__stop___ex_table");
  if (!start || !stop) return fail("no __start___ex_table/__stop___ex_table symbols");
  if (*stop < *start || (*stop - *start) % ENTRY_SIZE) return fail("table size is not a multiple of 12 bytes");
  if (*start == *stop) return SortResult{true, {}, 0, 0};

  const ElfSection* holder = nullptr;
  for (const ElfSection& s : sections) {
    if (s.type == SHT_NOBITS || s.addr == 0 || s.type == SHT_SYMTAB) continue;
    if (*start >= s.addr && *stop <= s.addr + s.size) {
      holder = &s;
      break;
    }
  }
  if (!holder) return fail("no section holds the exception table");

  // The sort rewrites the entries' bytes; a dynamic relocation there would be
  // applied to the wrong entry at boot.
  for (const ElfSection& s : sections) {
    if (s.type != SHT_RELA || s.entsize != 24) continue;
    for (uint64_t off = 0; off + 24 <= s.size; off += 24) {
      uint64_t where = load_le(file, s.offset + off, 8);
      if (where + 8 > *start && where < *stop) return fail("a dynamic relocation patches the exception table");
    }
  }

  const uint64_t base = holder->offset + (*start - holder->addr);
  const size_t count = (*stop - *start) / ENTRY_SIZE;
  std::vector<Entry> entries;
  for (size_t i = 0; i < count; ++i) {
    uint64_t at = *start + i * ENTRY_SIZE, off = base + i * ENTRY_SIZE;
    int64_t insn = static_cast<int32_t>(load_le(file, off, 4));
    int64_t fixup = static_cast<int32_t>(load_le(file, off + 4, 4));
    entries.push_back({at + insn, at + 4 + fixup, static_cast<uint16_t>(load_le(file, off + 8, 2)),
                       static_cast<uint16_t>(load_le(file, off + 10, 2)), i});
  }

  // Entries for one instruction keep their link order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.insn != b.insn ? a.insn < b.insn : a.index < b.index;
  });

  SortResult result{true, {}, count, 0};
  std::vector<uint8_t> out(count * ENTRY_SIZE);
  for (size_t i = 0; i < count; ++i) {
    const Entry& e = entries[i];
    uint64_t at = *start + i * ENTRY_SIZE;
    int64_t insn = static_cast<int64_t>(e.insn - at);
    int64_t fixup = static_cast<int64_t>(e.fixup - (at + 4));
    if (insn != static_cast<int32_t>(insn) || fixup != static_cast<int32_t>(fixup))
      return fail("entry " + std::to_string(e.index) + " cannot reach its target from its new place");
    std::span<uint8_t> o(out);
    store(o, i * ENTRY_SIZE, static_cast<uint32_t>(insn), 4);
    store(o, i * ENTRY_SIZE + 4, static_cast<uint32_t>(fixup), 4);
    store(o, i * ENTRY_SIZE + 8, e.type, 2);
    store(o, i * ENTRY_SIZE + 10, e.data, 2);
    if (e.index != i) ++result.moved;
  }
  std::copy(out.begin(), out.end(), file.begin() + static_cast<std::ptrdiff_t>(base));
  return result;
}

}  // namespace tovek::sortextable
