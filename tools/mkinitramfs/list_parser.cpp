// Parsing the initramfs list: one validated entry per line, the first bad line stops it.
#include "list_parser.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace tovek::mkinitramfs {
namespace {

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::optional<uint32_t> parse_number(std::string_view s, unsigned base, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    unsigned digit = static_cast<unsigned>(c - '0');
    if (c < '0' || digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > max) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::string quote(std::string_view s) { return "'" + std::string(s) + "'"; }

class LineParser {
 public:
  explicit LineParser(const FileLoader& load) : load_(load) {}

  // Returns the reason the line is bad, or nothing after storing its entry.
  std::optional<std::string> parse(const std::vector<std::string_view>& f, std::vector<Entry>& out) {
    struct Kind {
      std::string_view name;
      size_t args;
      size_t mode_field;
    };
    static constexpr Kind kKinds[] = {{"dir", 2, 2}, {"file", 3, 3}, {"nod", 5, 2}, {"slink", 3, 3}};
    const Kind* kind = nullptr;
    for (const Kind& k : kKinds) {
      if (k.name == f[0]) kind = &k;
    }
    if (!kind) return "unknown entry type " + quote(f[0]);
    if (f.size() - 1 != kind->args) {
      return std::string(kind->name) + " takes " + std::to_string(kind->args) + " fields, got " +
             std::to_string(f.size() - 1);
    }

    Entry e;
    if (auto bad = set_path(f[1], e)) return bad;
    std::string_view mode = f[kind->mode_field];
    auto perm = parse_number(mode, 8, 07777);
    if (!perm) return "bad octal mode " + quote(mode);
    e.perm = *perm;

    if (kind->name == "dir") {
      e.kind = EntryKind::Dir;
    } else if (kind->name == "file") {
      e.kind = EntryKind::File;
      auto data = load_(std::string(f[2]));
      if (!data) return "cannot read source file " + quote(f[2]);
      if (data->size() > UINT32_MAX) return "source file " + quote(f[2]) + " is 4 GiB or larger";
      e.data = std::move(*data);
    } else if (kind->name == "slink") {
      e.kind = EntryKind::Symlink;
      e.data.assign(f[2].begin(), f[2].end());
    } else {
      if (f[3] == "c") {
        e.kind = EntryKind::CharDev;
      } else if (f[3] == "b") {
        e.kind = EntryKind::BlockDev;
      } else {
        return "bad device type " + quote(f[3]) + " (c or b)";
      }
      auto major = parse_number(f[4], 10, UINT32_MAX);
      if (!major) return "bad major number " + quote(f[4]);
      auto minor = parse_number(f[5], 10, UINT32_MAX);
      if (!minor) return "bad minor number " + quote(f[5]);
      e.rdev_major = *major;
      e.rdev_minor = *minor;
    }
    out.push_back(std::move(e));
    return std::nullopt;
  }

 private:
  std::optional<std::string> set_path(std::string_view path, Entry& e) {
    size_t first = path.find_first_not_of('/');
    std::string_view rel = first == std::string_view::npos ? std::string_view{} : path.substr(first);
    if (rel.empty()) return "empty path " + quote(path);
    // Refuse anything that could climb out of the unpack directory.
    for (size_t start = 0; start <= rel.size();) {
      size_t end = rel.find('/', start);
      if (end == std::string_view::npos) end = rel.size();
      if (rel.substr(start, end - start) == "..") return "path " + quote(path) + " has a '..' component";
      start = end + 1;
    }
    e.path = std::string(rel);
    return std::nullopt;
  }

  const FileLoader& load_;
};

}  // namespace

ParseResult parse_list(std::string_view text, const FileLoader& load) {
  ParseResult result;
  LineParser parser(load);
  std::map<std::string, size_t> first_line;
  size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

    auto fields = split_fields(line);
    if (fields.empty() || fields[0].front() == '#') continue;
    if (auto bad = parser.parse(fields, result.entries)) {
      result.error = ParseError{line_no, *bad};
      return result;
    }
    // A second entry for a path would silently replace the first on unpack.
    auto [it, fresh] = first_line.emplace(result.entries.back().path, line_no);
    if (!fresh) {
      result.error = ParseError{line_no, "duplicate path " + quote(it->first) + " (first on line " +
                                             std::to_string(it->second) + ")"};
      return result;
    }
  }
  return result;
}

std::optional<std::vector<uint8_t>> load_host_file(const std::string& host_path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(host_path, ec)) return std::nullopt;
  std::ifstream in(host_path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

}  // namespace tovek::mkinitramfs
