// The boot-image checks: the boot, PE/COFF and section headers, padding, file size and relocations.
#include "image_check.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "le_bytes.h"

namespace tovek::imagecheck {
namespace {

constexpr uint32_t kRelocRelative = 1027;
constexpr uint64_t kFileAlignment = 0x200;

std::string hex(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
  return buf;
}

std::string quoted(std::span<const uint8_t> bytes) {
  std::string out = "\"";
  for (uint8_t c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

uint64_t round_up(uint64_t value, uint64_t align) { return (value + align - 1) / align * align; }

class Checker {
 public:
  Checker(std::span<const uint8_t> image, const ElfInfo& elf) : image_(image), elf_(elf) {}

  std::vector<std::string> run() {
    load_symbols();
    if (image_.size() < kHeaderEnd) {
      fail("image header size", hex(kHeaderEnd) + " bytes or more", hex(image_.size()));
    } else {
      check_boot_header();
      check_coff_header();
      check_optional_header();
      check_sections();
      check_header_padding();
    }
    check_file_size();
    check_relocations();
    return std::move(failures_);
  }

 private:
  void fail(const std::string& what, const std::string& expected, const std::string& got) {
    failures_.push_back(what + ": expected " + expected + ", got " + got);
  }

  // A missing symbol is reported once; checks that need it are skipped so
  // the output points at the real cause.
  void load_symbols() {
    for (const char* name : {"_text", "stext", "_end", "_edata", "__initdata_begin", "pe_boot_entry"}) {
      if (!elf_.symbol(name)) fail(std::string("ELF symbol ") + name, "defined", "missing");
    }
    auto rel = [&](const char* name) -> std::optional<uint64_t> {
      auto text = elf_.symbol("_text");
      auto sym = elf_.symbol(name);
      if (!text || !sym) return std::nullopt;
      return *sym - *text;
    };
    stext_ = rel("stext");
    end_ = rel("_end");
    edata_ = rel("_edata");
    initdata_ = rel("__initdata_begin");
    entry_ = rel("pe_boot_entry");
  }

  void field(const std::string& what, size_t offset, unsigned width, std::optional<uint64_t> expected) {
    if (!expected) return;
    uint64_t got = load_le(image_, offset, width);
    if (got != *expected) fail(what, hex(*expected), hex(got));
  }

  void name(const std::string& what, size_t offset, std::span<const uint8_t> expected) {
    auto got = image_.subspan(offset, expected.size());
    if (!std::equal(got.begin(), got.end(), expected.begin())) fail(what, quoted(expected), quoted(got));
  }

  void check_file_size() {
    if (edata_ && image_.size() != *edata_) fail("image file size", hex(*edata_) + " (_edata - _text)", hex(image_.size()));
    if (edata_ && *edata_ % kFileAlignment != 0) fail("_edata - _text alignment", "multiple of 0x200", hex(*edata_));
  }

  void check_relocations() {
    size_t others = 0;
    const RelaEntry* first = nullptr;
    for (const RelaEntry& r : elf_.rela_dyn) {
      if (r.type() == kRelocRelative) continue;
      if (!first) first = &r;
      ++others;
    }
    if (others != 0) {
      fail("ELF .rela.dyn relocations other than R_AARCH64_RELATIVE", "0",
           std::to_string(others) + " (first: type " + std::to_string(first->type()) + " at " +
               hex(first->offset) + ")");
    }
  }

  void check_boot_header() {
    field("code0", 0, 4, 0x91005a4d);
    uint32_t code1 = static_cast<uint32_t>(load_le(image_, 4, 4));
    if ((code1 >> 26) != 0b000101) {
      fail("code1", "an unconditional branch (B)", hex(code1));
    } else if (stext_) {
      // imm26 counts instructions and is signed.
      int64_t imm = static_cast<int64_t>(static_cast<int32_t>(code1 << 6) >> 6);
      uint64_t target = 4 + static_cast<uint64_t>(imm * 4);
      if (target != *stext_) fail("code1 branch target", hex(*stext_) + " (stext - _text)", hex(target));
    }
    field("text_offset", 8, 8, 0);
    field("image_size", 16, 8, end_);
    field("flags", 24, 8, 0xe);
    field("res2", 32, 8, 0);
    field("res3", 40, 8, 0);
    field("res4", 48, 8, 0);
    field("magic", 56, 4, 0x644d5241);
    field("PE header offset", 60, 4, kPeHeaderOffset);
  }

  void check_coff_header() {
    static constexpr uint8_t kSignature[] = {'P', 'E', 0, 0};
    name("PE signature", kPeHeaderOffset, kSignature);
    const size_t c = kCoffHeaderOffset;
    field("COFF Machine", c + 0, 2, 0xaa64);
    field("COFF NumberOfSections", c + 2, 2, 2);
    field("COFF TimeDateStamp", c + 4, 4, 0);
    field("COFF PointerToSymbolTable", c + 8, 4, 0);
    field("COFF NumberOfSymbols", c + 12, 4, 0);
    field("COFF SizeOfOptionalHeader", c + 16, 2, kOptionalHeaderSize);
    field("COFF Characteristics", c + 18, 2, 0x206);
  }

  void check_optional_header() {
    const size_t o = kOptionalHeaderOffset;
    std::optional<uint64_t> text_size, data_size;
    if (initdata_) text_size = *initdata_ - 0x1000;
    if (end_ && initdata_) data_size = *end_ - *initdata_;
    field("optional header Magic", o + 0, 2, 0x20b);
    field("optional header MajorLinkerVersion", o + 2, 1, 2);
    field("optional header MinorLinkerVersion", o + 3, 1, 0x14);
    field("optional header SizeOfCode", o + 4, 4, text_size);
    field("optional header SizeOfInitializedData", o + 8, 4, data_size);
    field("optional header SizeOfUninitializedData", o + 12, 4, 0);
    field("optional header AddressOfEntryPoint", o + 16, 4, entry_);
    field("optional header BaseOfCode", o + 20, 4, 0x1000);
    field("optional header ImageBase", o + 24, 8, 0);
    field("optional header SectionAlignment", o + 32, 4, 0x1000);
    field("optional header FileAlignment", o + 36, 4, kFileAlignment);
    field("optional header SizeOfImage", o + 56, 4, end_);
    field("optional header SizeOfHeaders", o + 60, 4, 0x1000);
    field("optional header Subsystem", o + 68, 2, 0xa);
    field("optional header NumberOfRvaAndSizes", o + 108, 4, 6);
    for (int i = 0; i < 6; ++i) {
      std::string what = "optional header data directory " + std::to_string(i);
      field(what + " VirtualAddress", o + 112 + 8 * i, 4, 0);
      field(what + " Size", o + 116 + 8 * i, 4, 0);
    }
  }

  // The rest of the header page is executable no-ops, never stray bytes.
  void check_header_padding() {
    constexpr uint32_t kNop = 0xd503201f;
    const size_t end = std::min<size_t>(image_.size(), 0x1000) & ~size_t{3};
    for (size_t off = kHeaderEnd; off < end; off += 4) {
      uint64_t word = load_le(image_, off, 4);
      if (word != kNop) {
        fail("header padding at " + hex(off), hex(kNop), hex(word));
        return;
      }
    }
  }

  void check_sections() {
    static constexpr uint8_t kText[8] = {'.', 't', 'e', 'x', 't'};
    static constexpr uint8_t kData[8] = {'.', 'd', 'a', 't', 'a'};
    const size_t t = kSectionTableOffset;
    std::optional<uint64_t> text_size, data_raw, data_size;
    if (initdata_) text_size = *initdata_ - 0x1000;
    if (edata_ && initdata_) data_raw = round_up(*edata_ - *initdata_, kFileAlignment);
    if (end_ && initdata_) data_size = *end_ - *initdata_;

    name(".text section Name", t, kText);
    field(".text section VirtualSize", t + 8, 4, text_size);
    field(".text section VirtualAddress", t + 12, 4, 0x1000);
    field(".text section SizeOfRawData", t + 16, 4, text_size);
    field(".text section PointerToRawData", t + 20, 4, 0x1000);
    field(".text section Characteristics", t + 36, 4, 0x60000020);

    const size_t d = t + kSectionHeaderSize;
    name(".data section Name", d, kData);
    field(".data section VirtualSize", d + 8, 4, data_size);
    field(".data section VirtualAddress", d + 12, 4, initdata_);
    field(".data section SizeOfRawData", d + 16, 4, data_raw);
    field(".data section PointerToRawData", d + 20, 4, initdata_);
    field(".data section Characteristics", d + 36, 4, 0xc0000040);
  }

  std::span<const uint8_t> image_;
  const ElfInfo& elf_;
  std::vector<std::string> failures_;
  std::optional<uint64_t> stext_, end_, edata_, initdata_, entry_;
};

}  // namespace

std::vector<std::string> check_image(std::span<const uint8_t> image, const ElfInfo& elf) {
  return Checker(image, elf).run();
}

}  // namespace tovek::imagecheck
