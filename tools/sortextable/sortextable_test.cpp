// The sorter on hand-built ELF files: order and targets kept, an empty table, and refused files left alone.
#include "sortextable.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "le_bytes.h"
#include "test_elf_builder.h"

namespace tovek::sortextable {
namespace {

using imagecheck::load_le;
using imagecheck::test::ElfBuilder;
using imagecheck::test::put;
using imagecheck::test::TestSymbol;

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

    ElfBuilder b;
    b.section({".data", 1, data, 0, kSectionVa});
    std::vector<TestSymbol> syms = {{"other", kSectionVa}};
    if (symbols) {
      syms.push_back({"__start___ex_table", kTableVa});
      syms.push_back({"__stop___ex_table", kTableVa + entries.size() * 12 + stop_adjust});
    }
    b.symbols(syms);
    std::vector<std::array<uint64_t, 3>> rela;
    for (uint64_t where : rela_offsets) rela.push_back({where, 1027, 0});  // R_AARCH64_RELATIVE
    b.rela_dyn(rela);
    std::vector<uint8_t> out = b.build();
    EXPECT_EQ(load_le(out, load_le(out, 0x28, 8) + 64 + 0x18, 8), kDataOffset);  // section 1's file offset
    return out;
  }
};

// The table as it reads back from the file: absolute targets per slot.
std::vector<TestEntry> read_table(const std::vector<uint8_t>& file, size_t count) {
  std::vector<TestEntry> out;
  for (size_t i = 0; i < count; ++i) {
    size_t off = kDataOffset + kLead + i * 12;
    uint64_t at = kTableVa + i * 12;
    out.push_back({at + static_cast<int64_t>(static_cast<int32_t>(load_le(file, off, 4))),
                   at + 4 + static_cast<int64_t>(static_cast<int32_t>(load_le(file, off + 4, 4))),
                   static_cast<uint16_t>(load_le(file, off + 8, 2)), static_cast<uint16_t>(load_le(file, off + 10, 2))});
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
