// The image checker: a valid layout passes, each corrupted field is reported alone, truncation is safe.
#include "image_check.h"

#include <gtest/gtest.h>

#include "test_elf_builder.h"

namespace tovek::imagecheck {
namespace {

using test::put;

constexpr uint64_t kText = 0xffff800080000000;

// A small but complete kernel layout: 4 KiB of headers, 4 KiB of text, then
// 1 KiB of initialised data and BSS up to _end.
ElfInfo layout() {
  ElfInfo elf;
  elf.symbols = {
      {"_text", kText},
      {"stext", kText + 0x1000},
      {"pe_boot_entry", kText + 0x1800},
      {"__initdata_begin", kText + 0x2000},
      {"_edata", kText + 0x2400},
      {"_end", kText + 0x5000},
  };
  return elf;
}

// Written out with literal offsets on purpose: this is the layout the
// firmware and boot loaders read, independent of the checker's constants.
std::vector<uint8_t> valid_image() {
  std::vector<uint8_t> img(0x2400, 0);
  put(img, 0, 0x91005a4d, 4);
  put(img, 4, 0x14000000 | (0x1000 - 4) / 4, 4);
  put(img, 16, 0x5000, 8);
  put(img, 24, 0xe, 8);
  put(img, 56, 0x644d5241, 4);
  put(img, 60, 0x40, 4);
  put(img, 0x40, 0x00004550, 4);
  put(img, 0x44, 0xaa64, 2);
  put(img, 0x46, 2, 2);
  put(img, 0x54, 0xa0, 2);
  put(img, 0x56, 0x206, 2);
  put(img, 0x58, 0x20b, 2);
  put(img, 0x5a, 2, 1);
  put(img, 0x5b, 0x14, 1);
  put(img, 0x5c, 0x1000, 4);  // SizeOfCode
  put(img, 0x60, 0x3000, 4);  // SizeOfInitializedData
  put(img, 0x68, 0x1800, 4);  // AddressOfEntryPoint
  put(img, 0x6c, 0x1000, 4);  // BaseOfCode
  put(img, 0x78, 0x1000, 4);  // SectionAlignment
  put(img, 0x7c, 0x200, 4);   // FileAlignment
  put(img, 0x90, 0x5000, 4);  // SizeOfImage
  put(img, 0x94, 0x1000, 4);  // SizeOfHeaders
  put(img, 0x9c, 0xa, 2);     // Subsystem
  put(img, 0xc4, 6, 4);       // NumberOfRvaAndSizes
  // .text
  std::copy_n(".text", 5, img.begin() + 0xf8);
  put(img, 0x100, 0x1000, 4);
  put(img, 0x104, 0x1000, 4);
  put(img, 0x108, 0x1000, 4);
  put(img, 0x10c, 0x1000, 4);
  put(img, 0x11c, 0x60000020, 4);
  // .data
  std::copy_n(".data", 5, img.begin() + 0x120);
  put(img, 0x128, 0x3000, 4);
  put(img, 0x12c, 0x2000, 4);
  put(img, 0x130, 0x400, 4);
  put(img, 0x134, 0x2000, 4);
  put(img, 0x144, 0xc0000040, 4);
  for (size_t off = 0x148; off < 0x1000; off += 4) put(img, off, 0xd503201f, 4);  // no-ops
  return img;
}

TEST(ImageCheck, ValidImagePasses) {
  EXPECT_EQ(check_image(valid_image(), layout()), std::vector<std::string>{});
}

struct Corruption {
  size_t offset;
  unsigned width;
  uint64_t value;
  const char* failure;
};

// Each single-field change must be reported, and only that one.
const Corruption kCorruptions[] = {
    {0, 4, 0x91005a4e, "code0: expected 0x91005a4d, got 0x91005a4e"},
    {4, 4, 0x940003ff, "code1: expected an unconditional branch (B), got 0x940003ff"},
    {4, 4, 0x14000400, "code1 branch target: expected 0x1000 (stext - _text), got 0x1004"},
    {4, 4, 0x17ffffff, "code1 branch target: expected 0x1000 (stext - _text), got 0x0"},  // imm26 is signed
    {8, 8, 0x80000, "text_offset: expected 0x0, got 0x80000"},
    {16, 8, 0x4000, "image_size: expected 0x5000, got 0x4000"},
    {16, 8, 0x100005000, "image_size: expected 0x5000, got 0x100005000"},  // all 8 bytes compared
    {24, 8, 0xa, "flags: expected 0xe, got 0xa"},
    {32, 8, 1, "res2: expected 0x0, got 0x1"},
    {40, 8, 1, "res3: expected 0x0, got 0x1"},
    {48, 8, 1ull << 63, "res4: expected 0x0, got 0x8000000000000000"},
    {56, 4, 0x644d5242, "magic: expected 0x644d5241, got 0x644d5242"},
    {60, 4, 0x80, "PE header offset: expected 0x40, got 0x80"},
    {0x42, 1, 1, "PE signature: expected \"PE\\x00\\x00\", got \"PE\\x01\\x00\""},
    {0x44, 2, 0x8664, "COFF Machine: expected 0xaa64, got 0x8664"},
    {0x46, 2, 3, "COFF NumberOfSections: expected 0x2, got 0x3"},
    {0x48, 4, 0x12345678, "COFF TimeDateStamp: expected 0x0, got 0x12345678"},
    {0x4c, 4, 1, "COFF PointerToSymbolTable: expected 0x0, got 0x1"},
    {0x50, 4, 1, "COFF NumberOfSymbols: expected 0x0, got 0x1"},
    {0x54, 2, 0xf0, "COFF SizeOfOptionalHeader: expected 0xa0, got 0xf0"},
    {0x56, 2, 0x207, "COFF Characteristics: expected 0x206, got 0x207"},
    {0x58, 2, 0x10b, "optional header Magic: expected 0x20b, got 0x10b"},
    {0x5a, 1, 3, "optional header MajorLinkerVersion: expected 0x2, got 0x3"},
    {0x5b, 1, 0x15, "optional header MinorLinkerVersion: expected 0x14, got 0x15"},
    {0x5c, 4, 0x2000, "optional header SizeOfCode: expected 0x1000, got 0x2000"},
    {0x60, 4, 0x400, "optional header SizeOfInitializedData: expected 0x3000, got 0x400"},
    {0x64, 4, 0x2c00, "optional header SizeOfUninitializedData: expected 0x0, got 0x2c00"},
    {0x68, 4, 0x1000, "optional header AddressOfEntryPoint: expected 0x1800, got 0x1000"},
    {0x6c, 4, 0, "optional header BaseOfCode: expected 0x1000, got 0x0"},
    {0x70, 8, kText, "optional header ImageBase: expected 0x0, got 0xffff800080000000"},
    {0x78, 4, 0x10000, "optional header SectionAlignment: expected 0x1000, got 0x10000"},
    {0x7c, 4, 0x1000, "optional header FileAlignment: expected 0x200, got 0x1000"},
    {0x90, 4, 0x2400, "optional header SizeOfImage: expected 0x5000, got 0x2400"},
    {0x94, 4, 0x200, "optional header SizeOfHeaders: expected 0x1000, got 0x200"},
    {0x9c, 2, 0xb, "optional header Subsystem: expected 0xa, got 0xb"},
    {0xc4, 4, 16, "optional header NumberOfRvaAndSizes: expected 0x6, got 0x10"},
    {0xc8, 4, 0x1000, "optional header data directory 0 VirtualAddress: expected 0x0, got 0x1000"},
    {0xf4, 4, 0x18, "optional header data directory 5 Size: expected 0x0, got 0x18"},
    {0xf9, 1, 'd', ".text section Name: expected \".text\\x00\\x00\\x00\", got \".dext\\x00\\x00\\x00\""},
    {0x100, 4, 0x1400, ".text section VirtualSize: expected 0x1000, got 0x1400"},
    {0x104, 4, 0, ".text section VirtualAddress: expected 0x1000, got 0x0"},
    {0x108, 4, 0x1200, ".text section SizeOfRawData: expected 0x1000, got 0x1200"},
    {0x10c, 4, 0x200, ".text section PointerToRawData: expected 0x1000, got 0x200"},
    {0x11c, 4, 0x60000060, ".text section Characteristics: expected 0x60000020, got 0x60000060"},
    {0x125, 1, '1', ".data section Name: expected \".data\\x00\\x00\\x00\", got \".data1\\x00\\x00\""},
    {0x128, 4, 0x400, ".data section VirtualSize: expected 0x3000, got 0x400"},
    {0x12c, 4, 0x3000, ".data section VirtualAddress: expected 0x2000, got 0x3000"},
    {0x130, 4, 0x3000, ".data section SizeOfRawData: expected 0x400, got 0x3000"},
    {0x134, 4, 0x2400, ".data section PointerToRawData: expected 0x2000, got 0x2400"},
    {0x144, 4, 0xc0000080, ".data section Characteristics: expected 0xc0000040, got 0xc0000080"},
};

TEST(ImageCheck, EachCorruptedFieldIsReportedAlone) {
  for (const Corruption& c : kCorruptions) {
    std::vector<uint8_t> img = valid_image();
    put(img, c.offset, c.value, c.width);
    EXPECT_EQ(check_image(img, layout()), std::vector<std::string>{c.failure})
        << "offset 0x" << std::hex << c.offset;
  }
}

TEST(ImageCheck, HeaderPaddingMustBeNoOps) {
  std::vector<uint8_t> img = valid_image();
  put(img, 0x800, 0, 4);
  EXPECT_EQ(check_image(img, layout()),
            std::vector<std::string>{"header padding at 0x800: expected 0xd503201f, got 0x0"});
}

TEST(ImageCheck, DataRawSizeIsRoundedToFileAlignment) {
  // _edata 0x100 past a 0x200 boundary: the PE raw size rounds up, and the
  // file itself is then not a whole number of file-alignment blocks.
  ElfInfo elf = layout();
  elf.symbols["_edata"] = kText + 0x2300;
  std::vector<uint8_t> img = valid_image();
  img.resize(0x2300);
  EXPECT_EQ(check_image(img, elf),
            std::vector<std::string>{"_edata - _text alignment: expected multiple of 0x200, got 0x2300"});
}

TEST(ImageCheck, FileSizeMustEndAtEdata) {
  std::vector<uint8_t> img = valid_image();
  img.resize(0x2600);
  EXPECT_EQ(check_image(img, layout()),
            std::vector<std::string>{"image file size: expected 0x2400 (_edata - _text), got 0x2600"});
}

TEST(ImageCheck, TruncatedImageDoesNotReadPastTheEnd) {
  std::vector<uint8_t> img = valid_image();
  img.resize(0x100);
  EXPECT_EQ(check_image(img, layout()),
            (std::vector<std::string>{"image header size: expected 0x148 bytes or more, got 0x100",
                                      "image file size: expected 0x2400 (_edata - _text), got 0x100"}));
}

TEST(ImageCheck, MissingSymbolIsReportedOnceAndItsChecksSkipped) {
  ElfInfo elf = layout();
  elf.symbols.erase("pe_boot_entry");
  EXPECT_EQ(check_image(valid_image(), elf),
            std::vector<std::string>{"ELF symbol pe_boot_entry: expected defined, got missing"});
}

TEST(ImageCheck, NonRelativeRelocationsAreCounted) {
  ElfInfo elf = layout();
  elf.has_rela_dyn = true;
  // The type is the low half of r_info; the high half is a symbol index.
  elf.rela_dyn = {{kText + 0x2000, (5ull << 32) | 1027, 0},
                  {kText + 0x2008, (3ull << 32) | 257, 0},
                  {kText + 0x2010, 1026, 0}};
  EXPECT_EQ(check_image(valid_image(), elf),
            std::vector<std::string>{"ELF .rela.dyn relocations other than R_AARCH64_RELATIVE: expected 0, "
                                     "got 2 (first: type 257 at 0xffff800080002008)"});
  elf.rela_dyn.erase(elf.rela_dyn.begin() + 1, elf.rela_dyn.end());
  EXPECT_EQ(check_image(valid_image(), elf), std::vector<std::string>{});
}

// The reader and the checker agree on an ELF file built from bytes.
TEST(ImageCheck, ChecksSymbolsAndRelocationsReadFromElfBytes) {
  auto elf_with = [](std::vector<std::array<uint64_t, 3>> relocs) {
    test::ElfBuilder b;
    std::vector<test::TestSymbol> syms;
    for (const auto& [name, value] : layout().symbols) syms.push_back({name, value});
    b.symbols(syms);
    b.rela_dyn(relocs);
    ElfReadResult r = read_elf(b.build());
    EXPECT_TRUE(r.info) << r.error;
    return r.info.value_or(ElfInfo{});
  };
  EXPECT_EQ(check_image(valid_image(), elf_with({{kText + 0x2000, 1027, 0x10}})), std::vector<std::string>{});
  EXPECT_EQ(check_image(valid_image(), elf_with({{kText + 0x2000, 1027, 0x10}, {kText + 0x2008, 257, 0}})),
            std::vector<std::string>{"ELF .rela.dyn relocations other than R_AARCH64_RELATIVE: expected 0, "
                                     "got 1 (first: type 257 at 0xffff800080002008)"});
}

}  // namespace
}  // namespace tovek::imagecheck
