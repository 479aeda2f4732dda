// One initramfs archive member: kind, path, permissions, contents and device numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovek::mkinitramfs {

enum class EntryKind { Dir, File, CharDev, BlockDev, Symlink };

// One archive member, already validated and with its contents loaded.
struct Entry {
  EntryKind kind;
  std::string path;           // archive path, relative (no leading '/')
  uint32_t perm = 0;          // permission bits only, at most 07777
  std::vector<uint8_t> data;  // file contents, or the symlink target
  uint32_t rdev_major = 0;
  uint32_t rdev_minor = 0;
};

}  // namespace tovek::mkinitramfs
