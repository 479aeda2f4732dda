// The ELF reader: symbols and relocations from hand-built files, a file without .rela.dyn, and damaged files refused.
#include "elf_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "le_bytes.h"
#include "test_elf_builder.h"

namespace tovek::imagecheck {
namespace {

using test::ElfBuilder;
using test::put;

TEST(ElfReader, ReadsSymbolsAndRelaDyn) {
  ElfBuilder b;
  b.section({".text", 1, std::vector<uint8_t>(16, 0xaa), 0, 0xffff800080000000});
  b.symbols({
      {"stext", 0x1111, /*global=*/false},  // a local of the same name must not win
      {"_text", 0xffff800080000000},
      {"stext", 0xffff800080001000},
      {"undefined_ref", 0x5, true, /*shndx=*/0},
      {"_end", 0xffff800080005000, true, /*shndx=SHN_ABS*/ 0xfff1},
  });
  b.rela_dyn({{0xffff800080002000, 1027, 0x40}, {0xffff800080002008, (7ull << 32) | 257, static_cast<uint64_t>(-8ll)}});
  auto bytes = b.build();

  ElfReadResult r = read_elf(bytes);
  ASSERT_TRUE(r.info) << r.error;
  const ElfInfo& info = *r.info;
  EXPECT_EQ(info.symbols.size(), 3u);
  EXPECT_EQ(info.symbol("_text"), 0xffff800080000000);
  EXPECT_EQ(info.symbol("stext"), 0xffff800080001000);
  EXPECT_EQ(info.symbol("_end"), 0xffff800080005000);
  EXPECT_FALSE(info.symbol("undefined_ref"));

  ASSERT_TRUE(info.has_rela_dyn);
  ASSERT_EQ(info.rela_dyn.size(), 2u);
  EXPECT_EQ(info.rela_dyn[0].offset, 0xffff800080002000);
  EXPECT_EQ(info.rela_dyn[0].type(), 1027u);
  EXPECT_EQ(info.rela_dyn[0].addend, 0x40);
  EXPECT_EQ(info.rela_dyn[1].type(), 257u);
  EXPECT_EQ(info.rela_dyn[1].info >> 32, 7u);
  EXPECT_EQ(info.rela_dyn[1].addend, -8);

  // null, .text, .symtab, .strtab, .rela.dyn, .shstrtab
  ASSERT_EQ(info.sections.size(), 6u);
  EXPECT_EQ(info.sections[0].type, 0u);
  EXPECT_EQ(info.sections[1].type, 1u);
  EXPECT_EQ(info.sections[1].addr, 0xffff800080000000);
  EXPECT_EQ(info.sections[1].offset, 64u);  // right after the ELF header
  EXPECT_EQ(info.sections[1].size, 16u);
  EXPECT_EQ(info.sections[4].type, 4u);
  EXPECT_EQ(info.sections[4].addr, 0u);
  EXPECT_EQ(info.sections[4].size, 48u);
  EXPECT_EQ(info.sections[4].entsize, 24u);
}

TEST(ElfReader, NoRelaDynSection) {
  ElfBuilder b;
  b.symbols({{"_text", 0x1000}});
  b.section({".rela.text", 4, std::vector<uint8_t>(24, 0)});  // not the dynamic one
  ElfReadResult r = read_elf(b.build());
  ASSERT_TRUE(r.info) << r.error;
  EXPECT_FALSE(r.info->has_rela_dyn);
  EXPECT_TRUE(r.info->rela_dyn.empty());
}

// Damaged input must give an error, not a crash or an out-of-bounds read
// (run under a sanitizer to see the latter).
TEST(ElfReader, RejectsDamagedFiles) {
  ElfBuilder b;
  b.symbols({{"_text", 0x1000}});
  b.rela_dyn({{0, 1027, 0}});
  const std::vector<uint8_t> good = b.build();
  const uint64_t shoff = load_le(good, 0x28, 8);

  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* error;
  };
  const Case cases[] = {
      {"bad magic", [](auto& f) { f[1] = 'X'; }, "not an ELF file"},
      {"too short", [](auto& f) { f.resize(40); }, "not an ELF file"},
      {"32-bit", [](auto& f) { f[4] = 1; }, "not a 64-bit ELF file"},
      {"big-endian", [](auto& f) { f[5] = 2; }, "not a little-endian ELF file"},
      {"headers cut off", [](auto& f) { f.resize(f.size() - 1); }, "section headers outside the file"},
      {"headers past end", [](auto& f) { put(f, 0x28, f.size(), 8); }, "section headers outside the file"},
      {"huge shnum", [](auto& f) { put(f, 0x3c, 0xfff0, 2); }, "section headers outside the file"},
      {"section data past end",
       [&](auto& f) { put(f, shoff + 64 + 32, 1ull << 40, 8); },  // size of section 1
       "section 1 outside the file"},
      {"symtab link out of range", [&](auto& f) { put(f, shoff + 64 + 40, 99, 4); },
       "bad .symtab string table link"},
      {"shstrndx out of range", [](auto& f) { put(f, 0x3e, 50, 2); }, "bad section name table index"},
      {"rela.dyn size not whole entries", [&](auto& f) { put(f, shoff + 3 * 64 + 32, 23, 8); },
       ".rela.dyn size is not a multiple of 24"},
  };
  ASSERT_TRUE(read_elf(good).info);
  for (const Case& c : cases) {
    std::vector<uint8_t> f = good;
    c.damage(f);
    ElfReadResult r = read_elf(f);
    EXPECT_FALSE(r.info) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
  }
}

}  // namespace
}  // namespace tovek::imagecheck
