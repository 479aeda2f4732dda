#include "sortextable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tovek::sortextable {
namespace {

void put(std::vector<uint8_t>& out, size_t offset, uint64_t value, unsigned width) {
  if (out.size() < offset + width) out.resize(offset + width);
  for (unsigned i = 0; i < width; ++i) out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

struct TestEntry {
  uint64_t insn, fixup;
  uint16_t type = 1, data = 0;
};

// A linked-image-like ELF: one loaded section at kTableVa holding the table
// (after kLead bytes of other data), a symbol table with the two bounds, and
// optionally a .rela.dyn.
constexpr uint64_t kSectionVa = 0xffff800008f00000;
constexpr uint64_t kLead = 8;
constexpr uint64_t kTableVa = kSectionVa + kLead;
constexpr uint64_t kDataOffset = 0x40;

struct TestImage {
  std::vector<TestEntry> entries;
  std::vector<uint64_t> rela_offsets;
  int64_t stop_adjust = 0;
  bool symbols = true;

  std::vector<uint8_t> build() const {
    std::vector<uint8_t> out(64, 0);
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::copy(std::begin(ident), std::end(ident), out.begin());
    put(out, 16, 3, 2);  // ET_DYN, as the PIE kernel
    put(out, 18, 0xb7, 2);

    // Section 1: data with the table.
    std::vector<uint8_t> data(kLead, 0xee);
    for (size_t i = 0; i < entries.size(); ++i) {
      uint64_t at = kTableVa + i * 12;
      put(data, kLead + i * 12, static_cast<uint32_t>(entries[i].insn - at), 4);
      put(data, kLead + i * 12 + 4, static_cast<uint32_t>(entries[i].fixup - (at + 4)), 4);
      put(data, kLead + i * 12 + 8, entries[i].type, 2);
      put(data, kLead + i * 12 + 10, entries[i].data, 2);
    }
    data.resize(data.size() + 8, 0xdd);  // trailing data must stay

    std::vector<uint8_t> strtab{0};
    std::vector<uint8_t> symtab(24, 0);
    auto add_symbol = [&](const std::string& name, uint64_t value) {
      size_t s = symtab.size();
      put(symtab, s, strtab.size(), 4);
      put(symtab, s + 4, 0x10, 1);
      put(symtab, s + 6, 1, 2);
      put(symtab, s + 8, value, 8);
      put(symtab, s + 16, 0, 8);
      strtab.insert(strtab.end(), name.begin(), name.end());
      strtab.push_back(0);
    };
    add_symbol("other", kSectionVa);
    if (symbols) {
      add_symbol("__start___ex_table", kTableVa);
      add_symbol("__stop___ex_table", kTableVa + entries.size() * 12 + stop_adjust);
    }
    std::vector<uint8_t> rela;
    for (uint64_t where : rela_offsets) {
      size_t s = rela.size();
      put(rela, s, where, 8);
      put(rela, s + 8, 1027, 8);  // R_AARCH64_RELATIVE
      put(rela, s + 16, 0, 8);
    }

    struct Sec { uint32_t type; uint64_t addr; std::vector<uint8_t> bytes; uint32_t link; uint64_t entsize; };
    std::vector<Sec> secs = {{1, kSectionVa, data, 0, 0}, {2, 0, symtab, 3, 24}, {3, 0, strtab, 0, 0},
                             {4, 0, rela, 2, 24}};
    std::vector<uint64_t> offsets;
    for (const Sec& s : secs) {
      while (out.size() % 8) out.push_back(0);
      offsets.push_back(out.size());
      out.insert(out.end(), s.bytes.begin(), s.bytes.end());
    }
    EXPECT_EQ(offsets[0], kDataOffset);
    while (out.size() % 8) out.push_back(0);
    uint64_t shoff = out.size();
    out.resize(out.size() + 64, 0);
    for (size_t i = 0; i < secs.size(); ++i) {
      size_t h = out.size();
      put(out, h, 0, 4);
      put(out, h + 4, secs[i].type, 4);
      put(out, h + 8, secs[i].addr ? 2 : 0, 8);
      put(out, h + 0x10, secs[i].addr, 8);
      put(out, h + 0x18, offsets[i], 8);
      put(out, h + 0x20, secs[i].bytes.size(), 8);
      put(out, h + 0x28, secs[i].link, 4);
      put(out, h + 0x2c, 0, 4);
      put(out, h + 0x30, 8, 8);
      put(out, h + 0x38, secs[i].entsize, 8);
    }
    put(out, 0x28, shoff, 8);
    put(out, 0x34, 64, 2);
    put(out, 0x3a, 64, 2);
    put(out, 0x3c, secs.size() + 1, 2);
    put(out, 0x3e, 0, 2);
    return out;
  }
};

uint64_t load(const std::vector<uint8_t>& b, size_t off, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= uint64_t{b[off + i]} << (8 * i);
  return v;
}

// The table as it reads back from the file: absolute targets per slot.
std::vector<TestEntry> read_table(const std::vector<uint8_t>& file, size_t count) {
  std::vector<TestEntry> out;
  for (size_t i = 0; i < count; ++i) {
    size_t off = kDataOffset + kLead + i * 12;
    uint64_t at = kTableVa + i * 12;
    out.push_back({at + static_cast<int64_t>(static_cast<int32_t>(load(file, off, 4))),
                   at + 4 + static_cast<int64_t>(static_cast<int32_t>(load(file, off + 4, 4))),
                   static_cast<uint16_t>(load(file, off + 8, 2)), static_cast<uint16_t>(load(file, off + 10, 2))});
  }
  return out;
}

constexpr uint64_t kText = 0xffff800008010000;

TEST(SortExtable, SortsByInstructionAndKeepsEveryTarget) {
  TestImage img;
  img.entries = {{kText + 0x300, kText + 0x9300, 1, 3},
                 {kText + 0x100, kText + 0x9100, 2, 1},
                 {kText + 0x200, kText + 0x9200, 1, 2},
                 {kText + 0x100, kText + 0x9101, 1, 7},  // same instruction: keeps link order
                 {kText - 0x100000, kText + 0x9000, 1, 0}};
  auto file = img.build();
  auto before = file;

  SortResult r = sort_extable(file);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.entries, 5u);
  EXPECT_EQ(r.moved, 4u);  // the first 0x100 entry stays in slot 1

  auto table = read_table(file, 5);
  const std::vector<TestEntry> want = {{kText - 0x100000, kText + 0x9000, 1, 0},
                                       {kText + 0x100, kText + 0x9100, 2, 1},
                                       {kText + 0x100, kText + 0x9101, 1, 7},
                                       {kText + 0x200, kText + 0x9200, 1, 2},
                                       {kText + 0x300, kText + 0x9300, 1, 3}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(table[i].insn, want[i].insn) << "slot " << i;
    EXPECT_EQ(table[i].fixup, want[i].fixup) << "slot " << i;
    EXPECT_EQ(table[i].type, want[i].type) << "slot " << i;
    EXPECT_EQ(table[i].data, want[i].data) << "slot " << i;
  }
  // Nothing outside the table changes.
  size_t table_begin = kDataOffset + kLead, table_end = table_begin + 5 * 12;
  for (size_t i = 0; i < file.size(); ++i) {
    if (i < table_begin || i >= table_end) ASSERT_EQ(file[i], before[i]) << "byte " << i;
  }

  // A sorted table is left as it is.
  auto again = file;
  SortResult r2 = sort_extable(again);
  ASSERT_TRUE(r2.ok);
  EXPECT_EQ(r2.moved, 0u);
  EXPECT_EQ(again, file);
}

TEST(SortExtable, EmptyTableIsFine) {
  TestImage img;
  auto file = img.build();
  SortResult r = sort_extable(file);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.entries, 0u);
}

struct BadCase {
  const char* what;
  TestImage image;
  const char* error;
};

class SortExtableRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(SortExtableRefuses, AndLeavesTheFileAlone) {
  auto file = GetParam().image.build();
  auto before = file;
  SortResult r = sort_extable(file);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find(GetParam().error), std::string::npos) << r.error;
  EXPECT_EQ(file, before);
}

TestImage with(std::vector<TestEntry> e, std::vector<uint64_t> rela = {}, int64_t stop_adjust = 0, bool symbols = true) {
  TestImage img;
  img.entries = std::move(e);
  img.rela_offsets = std::move(rela);
  img.stop_adjust = stop_adjust;
  img.symbols = symbols;
  return img;
}

const std::vector<TestEntry> kTwo = {{kText + 0x200, kText + 0x9200}, {kText + 0x100, kText + 0x9100}};

INSTANTIATE_TEST_SUITE_P(
    Cases, SortExtableRefuses,
    ::testing::Values(BadCase{"no symbols", with(kTwo, {}, 0, false), "no __start___ex_table"},
                      BadCase{"odd size", with(kTwo, {}, -4), "multiple of 12"},
                      BadCase{"relocated entry", with(kTwo, {kTableVa + 12}), "dynamic relocation"},
                      BadCase{"out of reach", with({{kText + 0x200, kText + 0x9200}, {kText + 0x100, kTableVa + 16 + 0x7ffffff8}}),
                              "cannot reach"},
                      BadCase{"table past its section", with(kTwo, {}, 60), "no section holds"}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (char& c : n) if (c == ' ') c = '_';
      return n;
    });

TEST(SortExtable, RejectsDamagedFiles) {
  auto file = with(kTwo).build();
  std::vector<uint8_t> truncated(file.begin(), file.begin() + 100);
  EXPECT_FALSE(sort_extable(truncated).ok);
  std::vector<uint8_t> not_elf(file.size(), 0);
  EXPECT_FALSE(sort_extable(not_elf).ok);
}

}  // namespace
}  // namespace tovek::sortextable
