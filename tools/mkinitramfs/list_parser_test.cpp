// The list parser: good and bad lines in tables, line numbers in errors, duplicate paths, order.
#include "list_parser.h"

#include <gtest/gtest.h>

#include <map>

namespace tovek::mkinitramfs {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::optional<std::vector<uint8_t>> fake_host(const std::string& path) {
  static const std::map<std::string, std::string> files = {{"/host/init", "hello"}, {"rel/empty", ""}};
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return bytes(it->second);
}

TEST(ListParser, GoodLines) {
  struct Case {
    const char* line;
    EntryKind kind;
    const char* path;
    uint32_t perm;
    std::string data;
    uint32_t major = 0, minor = 0;
  };
  const Case cases[] = {
      {"dir /bin 0755", EntryKind::Dir, "bin", 0755, ""},
      {"dir dev 755", EntryKind::Dir, "dev", 0755, ""},
      {"dir ///a/b 1777", EntryKind::Dir, "a/b", 01777, ""},
      {"dir /a/..b/c.. 0", EntryKind::Dir, "a/..b/c..", 0, ""},  // ".." only as a whole component is refused
      {"dir /etc 0755\r", EntryKind::Dir, "etc", 0755, ""},
      {" \tfile  /init\t/host/init   0700 ", EntryKind::File, "init", 0700, "hello"},
      {"file /e rel/empty 0644", EntryKind::File, "e", 0644, ""},
      {"nod /dev/console 0600 c 5 1", EntryKind::CharDev, "dev/console", 0600, "", 5, 1},
      {"nod /dev/vda 0660 b 254 4294967295", EntryKind::BlockDev, "dev/vda", 0660, "", 254, 4294967295u},
      {"slink /bin/sh ../usr/bin/busybox 0777", EntryKind::Symlink, "bin/sh", 0777, "../usr/bin/busybox"},
  };
  for (const Case& c : cases) {
    ParseResult r = parse_list(c.line, fake_host);
    ASSERT_FALSE(r.error) << c.line << ": " << r.error->reason;
    ASSERT_EQ(r.entries.size(), 1u) << c.line;
    const Entry& e = r.entries[0];
    EXPECT_EQ(e.kind, c.kind) << c.line;
    EXPECT_EQ(e.path, c.path) << c.line;
    EXPECT_EQ(e.perm, c.perm) << c.line;
    EXPECT_EQ(e.data, bytes(c.data)) << c.line;
    EXPECT_EQ(e.rdev_major, c.major) << c.line;
    EXPECT_EQ(e.rdev_minor, c.minor) << c.line;
  }
}

TEST(ListParser, BadLines) {
  struct Case {
    const char* line;
    const char* reason;
  };
  const Case cases[] = {
      {"mkdir /bin 0755", "unknown entry type 'mkdir'"},
      {"dir /bin", "dir takes 2 fields, got 1"},
      {"file /init /host/init", "file takes 3 fields, got 2"},
      {"nod /dev/x 0600 c 5", "nod takes 5 fields, got 4"},
      {"slink /a b 0777 extra", "slink takes 3 fields, got 4"},
      {"dir /bin 0758", "bad octal mode '0758'"},
      {"dir /bin 10000", "bad octal mode '10000'"},
      {"dir /bin -755", "bad octal mode '-755'"},
      {"dir /bin 0x1ed", "bad octal mode '0x1ed'"},
      {"file /init /host/missing 0755", "cannot read source file '/host/missing'"},
      {"dir / 0755", "empty path '/'"},
      {"dir .. 0755", "path '..' has a '..' component"},
      {"dir /a/../b 0755", "path '/a/../b' has a '..' component"},
      {"slink /a/.. x 0777", "path '/a/..' has a '..' component"},
      {"nod /dev/x 0600 u 1 2", "bad device type 'u' (c or b)"},
      {"nod /dev/x 0600 c five 1", "bad major number 'five'"},
      {"nod /dev/x 0600 b 1 4294967296", "bad minor number '4294967296'"},
  };
  for (const Case& c : cases) {
    ParseResult r = parse_list(c.line, fake_host);
    ASSERT_TRUE(r.error) << c.line;
    EXPECT_EQ(r.error->line, 1u) << c.line;
    EXPECT_EQ(r.error->reason, c.reason) << c.line;
  }
}

TEST(ListParser, ErrorCarriesLineNumberAndStopsThere) {
  ParseResult r = parse_list(
      "# the root\n"
      "\n"
      "dir /a 0755\n"
      "   # indented comment\n"
      "dir /a/../b 0755\n"
      "bogus line\n",
      fake_host);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->line, 5u);
  EXPECT_EQ(r.error->reason, "path '/a/../b' has a '..' component");
}

TEST(ListParser, DuplicatePathIsRefused) {
  ParseResult r = parse_list("dir /a 0755\ndir /b 0755\nfile a /host/init 0644", fake_host);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->line, 3u);
  EXPECT_EQ(r.error->reason, "duplicate path 'a' (first on line 1)");
}

TEST(ListParser, KeepsOrderAndReadsLastLineWithoutNewline) {
  ParseResult r = parse_list("dir /z 0755\r\ndir /a 0755\r\nslink /z/l a 0777", fake_host);
  ASSERT_FALSE(r.error) << r.error->reason;
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].path, "z");
  EXPECT_EQ(r.entries[1].path, "a");
  EXPECT_EQ(r.entries[2].path, "z/l");
}

}  // namespace
}  // namespace tovek::mkinitramfs
