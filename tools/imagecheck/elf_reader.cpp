// Reading an ELF64 little-endian file in memory: sections, defined symbols and .rela.dyn, every offset bounds-checked.
#include "elf_reader.h"

#include <cstring>

#include "le_bytes.h"

namespace tovek::imagecheck {
namespace {

constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtNobits = 8;
constexpr uint16_t kShnUndef = 0;
constexpr uint16_t kShnXindex = 0xffff;
constexpr uint64_t kEhdrSize = 64;
constexpr uint64_t kShdrSize = 64;
constexpr uint64_t kSymSize = 24;
constexpr uint64_t kRelaSize = 24;
constexpr unsigned kStbLocal = 0;

struct Section : ElfSection {
  uint32_t name;
  uint32_t link;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> file) : file_(file) {}

  ElfReadResult read() {
    if (!parse_header() || !parse_sections()) return fail();
    ElfInfo info;
    info.sections.assign(sections_.begin(), sections_.end());
    if (!read_symbols(info) || !read_rela_dyn(info)) return fail();
    return {std::move(info), {}};
  }

 private:
  ElfReadResult fail() { return {std::nullopt, error_}; }

  bool error(std::string message) {
    error_ = std::move(message);
    return false;
  }

  uint64_t at(uint64_t offset, unsigned width) const { return load_le(file_, offset, width); }

  bool parse_header() {
    if (file_.size() < kEhdrSize || std::memcmp(file_.data(), "\x7f" "ELF", 4) != 0) {
      return error("not an ELF file");
    }
    if (file_[4] != 2) return error("not a 64-bit ELF file");
    if (file_[5] != 1) return error("not a little-endian ELF file");
    shoff_ = at(0x28, 8);
    uint64_t shentsize = at(0x3a, 2);
    shnum_ = at(0x3c, 2);
    shstrndx_ = at(0x3e, 2);
    if (shoff_ == 0) return error("no section headers");
    if (shentsize != kShdrSize) return error("unexpected section header size");
    // Files with many sections keep the real counts in section header 0.
    if (!in_bounds(file_, shoff_, kShdrSize)) return error("section headers outside the file");
    if (shnum_ == 0) shnum_ = at(shoff_ + 32, 8);
    if (shstrndx_ == kShnXindex) shstrndx_ = at(shoff_ + 40, 4);
    if (shnum_ > file_.size() / kShdrSize || !in_bounds(file_, shoff_, shnum_ * kShdrSize)) {
      return error("section headers outside the file");
    }
    return true;
  }

  bool parse_sections() {
    for (uint64_t i = 0; i < shnum_; ++i) {
      uint64_t h = shoff_ + i * kShdrSize;
      Section s;
      s.name = static_cast<uint32_t>(at(h, 4));
      s.type = static_cast<uint32_t>(at(h + 4, 4));
      s.addr = at(h + 16, 8);
      s.offset = at(h + 24, 8);
      s.size = at(h + 32, 8);
      s.link = static_cast<uint32_t>(at(h + 40, 4));
      s.entsize = at(h + 56, 8);
      // SHT_NOBITS occupies no file space, so its offset/size mean nothing here.
      if (s.type != kShtNobits && !in_bounds(file_, s.offset, s.size)) {
        return error("section " + std::to_string(i) + " outside the file");
      }
      sections_.push_back(s);
    }
    if (shstrndx_ >= sections_.size()) return error("bad section name table index");
    return true;
  }

  // Names are looked up lazily so a damaged entry only fails if it is used.
  std::optional<std::string> string_at(const Section& table, uint64_t offset) const {
    if (offset >= table.size) return std::nullopt;
    const char* begin = reinterpret_cast<const char*>(file_.data() + table.offset + offset);
    size_t max = table.size - offset;
    size_t len = strnlen(begin, max);
    if (len == max) return std::nullopt;
    return std::string(begin, len);
  }

  bool read_symbols(ElfInfo& info) {
    std::map<std::string, bool> is_local;
    for (const Section& symtab : sections_) {
      if (symtab.type != kShtSymtab) continue;
      if (symtab.link >= sections_.size()) return error("bad .symtab string table link");
      const Section& strtab = sections_[symtab.link];
      for (uint64_t off = 0; off + kSymSize <= symtab.size; off += kSymSize) {
        uint64_t p = symtab.offset + off;
        uint16_t shndx = static_cast<uint16_t>(at(p + 6, 2));
        if (shndx == kShnUndef) continue;
        auto name = string_at(strtab, at(p, 4));
        if (!name) return error("bad symbol name offset");
        if (name->empty()) continue;
        bool local = (file_[p + 4] >> 4) == kStbLocal;
        // A file-local symbol must not shadow the global one of the same name.
        auto seen = is_local.find(*name);
        if (seen != is_local.end() && !(seen->second && !local)) continue;
        is_local[*name] = local;
        info.symbols[*name] = at(p + 8, 8);
      }
    }
    return true;
  }

  bool read_rela_dyn(ElfInfo& info) {
    const Section& names = sections_[shstrndx_];
    for (const Section& s : sections_) {
      auto name = string_at(names, s.name);
      if (!name) return error("bad section name offset");
      if (*name != ".rela.dyn") continue;
      if (s.size % kRelaSize != 0) return error(".rela.dyn size is not a multiple of 24");
      info.has_rela_dyn = true;
      for (uint64_t off = 0; off < s.size; off += kRelaSize) {
        uint64_t p = s.offset + off;
        info.rela_dyn.push_back({at(p, 8), at(p + 8, 8), static_cast<int64_t>(at(p + 16, 8))});
      }
    }
    return true;
  }

  std::span<const uint8_t> file_;
  std::string error_;
  uint64_t shoff_ = 0;
  uint64_t shnum_ = 0;
  uint64_t shstrndx_ = 0;
  std::vector<Section> sections_;
};

}  // namespace

std::optional<uint64_t> ElfInfo::symbol(const std::string& name) const {
  auto it = symbols.find(name);
  if (it == symbols.end()) return std::nullopt;
  return it->second;
}

ElfReadResult read_elf(std::span<const uint8_t> file) { return Reader(file).read(); }

}  // namespace tovek::imagecheck
