#include "sortextable.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace tovek::sortextable {

namespace {

constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_RELA = 4;
constexpr uint32_t SHT_NOBITS = 8;
constexpr size_t ENTRY_SIZE = 12;

bool in_bounds(std::span<const uint8_t> bytes, uint64_t offset, uint64_t length) {
  return offset <= bytes.size() && length <= bytes.size() - offset;
}

uint64_t load(std::span<const uint8_t> bytes, uint64_t offset, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint64_t{bytes[offset + i]} << (8 * i);
  return value;
}

void store(std::span<uint8_t> bytes, uint64_t offset, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

struct Section {
  uint32_t name, type;
  uint64_t addr, offset, size;
  uint32_t link;
  uint64_t entsize;
};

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

std::optional<std::vector<Section>> read_sections(std::span<const uint8_t> file, std::string& error) {
  if (!in_bounds(file, 0, 64) || load(file, 0, 4) != 0x464c457f) {
    error = "not an ELF file";
    return std::nullopt;
  }
  if (file[4] != 2 || file[5] != 1) {
    error = "not a 64-bit little-endian ELF file";
    return std::nullopt;
  }
  uint64_t shoff = load(file, 0x28, 8);
  uint64_t shentsize = load(file, 0x3a, 2);
  uint64_t shnum = load(file, 0x3c, 2);
  if (shentsize != 64 || !in_bounds(file, shoff, shnum * 64)) {
    error = "section headers out of the file";
    return std::nullopt;
  }
  std::vector<Section> sections;
  for (uint64_t i = 0; i < shnum; ++i) {
    uint64_t h = shoff + i * 64;
    Section s{static_cast<uint32_t>(load(file, h, 4)), static_cast<uint32_t>(load(file, h + 4, 4)),
              load(file, h + 0x10, 8), load(file, h + 0x18, 8), load(file, h + 0x20, 8),
              static_cast<uint32_t>(load(file, h + 0x28, 4)), load(file, h + 0x38, 8)};
    if (s.type != SHT_NOBITS && !in_bounds(file, s.offset, s.size)) {
      error = "section " + std::to_string(i) + " out of the file";
      return std::nullopt;
    }
    sections.push_back(s);
  }
  return sections;
}

// The value of a defined symbol, looked up in every symbol table.
std::optional<uint64_t> find_symbol(std::span<const uint8_t> file, const std::vector<Section>& sections,
                                    const std::string& name) {
  for (const Section& symtab : sections) {
    if (symtab.type != SHT_SYMTAB || symtab.link >= sections.size()) continue;
    const Section& strtab = sections[symtab.link];
    for (uint64_t off = 0; off + 24 <= symtab.size; off += 24) {
      uint64_t sym = symtab.offset + off;
      uint64_t name_off = load(file, sym, 4);
      uint64_t shndx = load(file, sym + 6, 2);
      if (shndx == 0 || name_off >= strtab.size) continue;
      uint64_t p = strtab.offset + name_off, end = strtab.offset + strtab.size;
      size_t i = 0;
      while (p + i < end && i < name.size() && file[p + i] == static_cast<uint8_t>(name[i])) ++i;
      if (i == name.size() && p + i < end && file[p + i] == 0) return load(file, sym + 8, 8);
    }
  }
  return std::nullopt;
}

}  // namespace

SortResult sort_extable(std::span<uint8_t> file) {
  std::string error;
  auto sections = read_sections(file, error);
  if (!sections) return fail(error);

  auto start = find_symbol(file, *sections, "__start___ex_table");
  auto stop = find_symbol(file, *sections, "__stop___ex_table");
  if (!start || !stop) return fail("no __start___ex_table/__stop___ex_table symbols");
  if (*stop < *start || (*stop - *start) % ENTRY_SIZE) return fail("table size is not a multiple of 12 bytes");
  if (*start == *stop) return SortResult{true, {}, 0, 0};

  const Section* holder = nullptr;
  for (const Section& s : *sections) {
    if (s.type == SHT_NOBITS || s.addr == 0 || s.type == SHT_SYMTAB) continue;
    if (*start >= s.addr && *stop <= s.addr + s.size) {
      holder = &s;
      break;
    }
  }
  if (!holder) return fail("no section holds the exception table");

  // The sort rewrites the entries' bytes; a dynamic relocation there would be
  // applied to the wrong entry at boot.
  for (const Section& s : *sections) {
    if (s.type != SHT_RELA || s.entsize != 24) continue;
    for (uint64_t off = 0; off + 24 <= s.size; off += 24) {
      uint64_t where = load(file, s.offset + off, 8);
      if (where + 8 > *start && where < *stop) return fail("a dynamic relocation patches the exception table");
    }
  }

  const uint64_t base = holder->offset + (*start - holder->addr);
  const size_t count = (*stop - *start) / ENTRY_SIZE;
  std::vector<Entry> entries;
  for (size_t i = 0; i < count; ++i) {
    uint64_t at = *start + i * ENTRY_SIZE, off = base + i * ENTRY_SIZE;
    int64_t insn = static_cast<int32_t>(load(file, off, 4));
    int64_t fixup = static_cast<int32_t>(load(file, off + 4, 4));
    entries.push_back({at + insn, at + 4 + fixup, static_cast<uint16_t>(load(file, off + 8, 2)),
                       static_cast<uint16_t>(load(file, off + 10, 2)), i});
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
