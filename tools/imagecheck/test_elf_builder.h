#pragma once

// Builds small ELF64 little-endian files byte by byte, so reader tests do not
// depend on a toolchain producing them.

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace tovek::imagecheck::test {

inline void put(std::vector<uint8_t>& out, size_t offset, uint64_t value, unsigned width) {
  if (out.size() < offset + width) out.resize(offset + width);
  for (unsigned i = 0; i < width; ++i) out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void append(std::vector<uint8_t>& out, uint64_t value, unsigned width) {
  put(out, out.size(), value, width);
}

struct TestSymbol {
  std::string name;
  uint64_t value;
  bool global = true;
  uint16_t shndx = 1;  // 0 means undefined
};

struct TestSection {
  std::string name;
  uint32_t type;
  std::vector<uint8_t> data;
  uint32_t link = 0;
  uint64_t addr = 0;  // non-zero: loaded there (SHF_ALLOC)
};

class ElfBuilder {
 public:
  // Adds .symtab and the .strtab it links to.
  void symbols(const std::vector<TestSymbol>& syms) {
    std::vector<uint8_t> strtab{0};
    std::vector<uint8_t> symtab(24, 0);  // entry 0 is the null symbol
    for (const TestSymbol& s : syms) {
      append(symtab, strtab.size(), 4);
      append(symtab, (s.global ? 1u : 0u) << 4, 1);
      append(symtab, 0, 1);
      append(symtab, s.shndx, 2);
      append(symtab, s.value, 8);
      append(symtab, 0, 8);
      strtab.insert(strtab.end(), s.name.begin(), s.name.end());
      strtab.push_back(0);
    }
    uint32_t strtab_index = static_cast<uint32_t>(sections_.size()) + 2;  // +1 for the null section
    sections_.push_back({".symtab", 2, symtab, strtab_index});
    sections_.push_back({".strtab", 3, strtab});
  }

  void rela_dyn(const std::vector<std::array<uint64_t, 3>>& entries) {
    std::vector<uint8_t> data;
    for (const auto& e : entries) {
      for (uint64_t word : e) append(data, word, 8);
    }
    sections_.push_back({".rela.dyn", 4, data});
  }

  void section(TestSection s) { sections_.push_back(std::move(s)); }

  std::vector<uint8_t> build() const {
    std::vector<uint8_t> out(64, 0);
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::copy(std::begin(ident), std::end(ident), out.begin());
    put(out, 16, 1, 2);       // ET_REL is enough for the reader
    put(out, 18, 0xb7, 2);    // EM_AARCH64
    put(out, 20, 1, 4);

    std::vector<TestSection> all = sections_;
    std::vector<uint8_t> shstrtab{0};
    std::vector<uint32_t> name_offsets;
    all.push_back({".shstrtab", 3, {}});
    for (const TestSection& s : all) {
      name_offsets.push_back(static_cast<uint32_t>(shstrtab.size()));
      shstrtab.insert(shstrtab.end(), s.name.begin(), s.name.end());
      shstrtab.push_back(0);
    }
    all.back().data = shstrtab;

    std::vector<uint64_t> offsets;
    for (const TestSection& s : all) {
      while (out.size() % 8) out.push_back(0);
      offsets.push_back(out.size());
      out.insert(out.end(), s.data.begin(), s.data.end());
    }
    while (out.size() % 8) out.push_back(0);
    uint64_t shoff = out.size();
    out.resize(out.size() + 64, 0);  // null section header
    for (size_t i = 0; i < all.size(); ++i) {
      append(out, name_offsets[i], 4);
      append(out, all[i].type, 4);
      append(out, all[i].addr ? 2 : 0, 8);  // flags
      append(out, all[i].addr, 8);
      append(out, offsets[i], 8);
      append(out, all[i].data.size(), 8);
      append(out, all[i].link, 4);
      append(out, 0, 4);
      append(out, 8, 8);
      append(out, all[i].type == 2 || all[i].type == 4 ? 24 : 0, 8);
    }
    put(out, 0x28, shoff, 8);
    put(out, 0x34, 64, 2);
    put(out, 0x3a, 64, 2);
    put(out, 0x3c, all.size() + 1, 2);
    put(out, 0x3e, all.size(), 2);  // .shstrtab is last
    return out;
  }

 private:
  std::vector<TestSection> sections_;
};

}  // namespace tovek::imagecheck::test
