// Packing archive entries into a cpio "newc" archive.
#include "cpio_newc.h"

#include <cstdio>
#include <string>

namespace tovek::mkinitramfs {
namespace {

constexpr uint32_t kTypeDir = 0040000;
constexpr uint32_t kTypeFile = 0100000;
constexpr uint32_t kTypeChar = 0020000;
constexpr uint32_t kTypeBlock = 0060000;
constexpr uint32_t kTypeSymlink = 0120000;

uint32_t type_bits(EntryKind kind) {
  switch (kind) {
    case EntryKind::Dir: return kTypeDir;
    case EntryKind::File: return kTypeFile;
    case EntryKind::CharDev: return kTypeChar;
    case EntryKind::BlockDev: return kTypeBlock;
    case EntryKind::Symlink: return kTypeSymlink;
  }
  return 0;
}

struct Header {
  uint32_t ino = 0, mode = 0, nlink = 0, filesize = 0, rdev_major = 0, rdev_minor = 0;
};

void pad_to(std::vector<uint8_t>& out, size_t base, size_t align) {
  while ((out.size() - base) % align != 0) out.push_back(0);
}

void append_member(std::vector<uint8_t>& out, const Header& h, const std::string& name,
                   std::span<const uint8_t> data) {
  const size_t start = out.size();
  const uint32_t fields[13] = {
      h.ino, h.mode, 0 /*uid*/, 0 /*gid*/, h.nlink, 0 /*mtime*/, h.filesize,
      0 /*devmajor*/, 0 /*devminor*/, h.rdev_major, h.rdev_minor,
      static_cast<uint32_t>(name.size() + 1), 0 /*check*/};
  out.insert(out.end(), {'0', '7', '0', '7', '0', '1'});
  for (uint32_t f : fields) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(f));
    out.insert(out.end(), hex, hex + 8);
  }
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  pad_to(out, start, 4);
  out.insert(out.end(), data.begin(), data.end());
  pad_to(out, start, 4);
}

}  // namespace

std::vector<uint8_t> pack_newc(std::span<const Entry> entries) {
  std::vector<uint8_t> out;
  uint32_t ino = 1;
  for (const Entry& e : entries) {
    Header h;
    h.ino = ino++;
    h.mode = type_bits(e.kind) | (e.perm & 07777);
    h.nlink = e.kind == EntryKind::Dir ? 2 : 1;
    // Only regular files and symlinks carry data in newc.
    std::span<const uint8_t> data;
    if (e.kind == EntryKind::File || e.kind == EntryKind::Symlink) data = e.data;
    h.filesize = static_cast<uint32_t>(data.size());
    h.rdev_major = e.rdev_major;
    h.rdev_minor = e.rdev_minor;
    append_member(out, h, e.path, data);
  }
  Header trailer;
  trailer.nlink = 1;
  append_member(out, trailer, "TRAILER!!!", {});
  pad_to(out, 0, 512);
  return out;
}

}  // namespace tovek::mkinitramfs
