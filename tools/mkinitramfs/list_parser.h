// The initramfs list format and its parser, with the host-file loader it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entry.h"

namespace tovek::mkinitramfs {

struct ParseError {
  size_t line;  // 1-based
  std::string reason;
};

struct ParseResult {
  std::vector<Entry> entries;
  std::optional<ParseError> error;  // set: entries are incomplete, do not pack
};

// Returns a host file's contents, or nothing if it cannot be read. Injected
// so the parser can be tested without touching the disk.
using FileLoader = std::function<std::optional<std::vector<uint8_t>>(const std::string& host_path)>;

// Parses an initramfs list, one entry per line:
//   dir   <path> <mode>
//   file  <path> <source-file-on-host> <mode>
//   nod   <path> <mode> <c|b> <major> <minor>
//   slink <path> <target> <mode>
// Modes are octal permission bits. Blank lines and lines whose first
// non-blank character is '#' are skipped. Stops at the first bad line.
ParseResult parse_list(std::string_view text, const FileLoader& load);

// Reads a regular file from the host file system.
std::optional<std::vector<uint8_t>> load_host_file(const std::string& host_path);

}  // namespace tovek::mkinitramfs
