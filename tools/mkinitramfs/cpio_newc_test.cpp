// The newc packer, read back by a strict reader of its own: fields, trailer, padding and which members carry data.
#include "cpio_newc.h"

#include <gtest/gtest.h>

#include <string>

namespace tovek::mkinitramfs {
namespace {

// A strict newc reader, written from the format rather than from the packer,
// so a packer mistake cannot cancel itself out.
struct Member {
  size_t offset;  // of the header
  uint32_t ino, mode, uid, gid, nlink, mtime, filesize, devmajor, devminor, rdevmajor, rdevminor, namesize, check;
  std::string name;
  std::string data;
};

struct Archive {
  std::vector<Member> members;  // trailer included
  size_t end = 0;               // just past the trailer
};

uint32_t hex_field(const std::vector<uint8_t>& a, size_t at) {
  uint32_t v = 0;
  for (size_t i = at; i < at + 8; ++i) {
    char c = static_cast<char>(a[i]);
    bool upper_hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    EXPECT_TRUE(upper_hex) << "byte " << i << " is '" << c << "'";
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
  }
  return v;
}

void expect_zeros(const std::vector<uint8_t>& a, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) EXPECT_EQ(a[i], 0) << "padding byte " << i;
}

Archive read_newc(const std::vector<uint8_t>& a) {
  Archive out;
  size_t pos = 0;
  for (;;) {
    if (pos + 110 > a.size()) {
      ADD_FAILURE() << "archive ends inside a header at " << pos;
      return out;
    }
    EXPECT_EQ(std::string(a.begin() + pos, a.begin() + pos + 6), "070701") << "at " << pos;
    Member m{};
    m.offset = pos;
    uint32_t* fields[] = {&m.ino,      &m.mode,      &m.uid,       &m.gid,       &m.nlink,
                          &m.mtime,    &m.filesize,  &m.devmajor,  &m.devminor,  &m.rdevmajor,
                          &m.rdevminor, &m.namesize, &m.check};
    for (size_t i = 0; i < 13; ++i) *fields[i] = hex_field(a, pos + 6 + 8 * i);
    size_t name_at = pos + 110;
    size_t data_at = pos + (110 + m.namesize + 3) / 4 * 4;
    size_t next = data_at + (m.filesize + 3) / 4 * 4;
    if (m.namesize == 0 || next > a.size()) {
      ADD_FAILURE() << "bad sizes in header at " << pos;
      return out;
    }
    EXPECT_EQ(a[name_at + m.namesize - 1], 0) << "name not NUL-terminated at " << pos;
    m.name.assign(a.begin() + name_at, a.begin() + name_at + m.namesize - 1);
    expect_zeros(a, name_at + m.namesize, data_at);
    m.data.assign(a.begin() + data_at, a.begin() + data_at + m.filesize);
    expect_zeros(a, data_at + m.filesize, next);
    out.members.push_back(m);
    pos = next;
    if (m.name == "TRAILER!!!") break;
  }
  out.end = pos;
  EXPECT_EQ(a.size() % 512, 0u);
  expect_zeros(a, pos, a.size());
  return out;
}

void expect_trailer(const Member& t) {
  EXPECT_EQ(t.name, "TRAILER!!!");
  EXPECT_EQ(t.namesize, 11u);
  EXPECT_EQ(t.nlink, 1u);
  for (uint32_t f : {t.ino, t.mode, t.uid, t.gid, t.mtime, t.filesize, t.devmajor, t.devminor, t.rdevmajor,
                     t.rdevminor, t.check}) {
    EXPECT_EQ(f, 0u);
  }
}

Entry entry(EntryKind kind, std::string path, uint32_t perm, std::string data = "", uint32_t major = 0,
            uint32_t minor = 0) {
  return {kind, std::move(path), perm, {data.begin(), data.end()}, major, minor};
}

TEST(CpioNewc, SmallArchiveDecodesFieldByField) {
  // Names chosen so header+name ends at every offset mod 4, with data after.
  const std::vector<Entry> entries = {
      entry(EntryKind::Dir, "dev", 0755),
      entry(EntryKind::File, "init", 0755, "hello"),
      entry(EntryKind::CharDev, "dev/console", 0600, "", 5, 1),
      entry(EntryKind::Symlink, "a", 0777, "busybox"),
      entry(EntryKind::Symlink, "sh", 0777, "a"),
      entry(EntryKind::File, "abc", 0644, "1234"),
  };
  const std::vector<uint8_t> bytes = pack_newc(entries);
  Archive a = read_newc(bytes);
  ASSERT_EQ(a.members.size(), 7u);

  struct Want {
    const char* name;
    uint32_t mode, nlink;
    std::string data;
    uint32_t rdevmajor, rdevminor;
  };
  const Want want[] = {
      {"dev", 040755, 2, "", 0, 0},
      {"init", 0100755, 1, "hello", 0, 0},
      {"dev/console", 020600, 1, "", 5, 1},
      {"a", 0120777, 1, "busybox", 0, 0},
      {"sh", 0120777, 1, "a", 0, 0},
      {"abc", 0100644, 1, "1234", 0, 0},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    const Member& m = a.members[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(m.name, want[i].name);
    EXPECT_EQ(m.ino, i + 1);
    EXPECT_EQ(m.mode, want[i].mode);
    EXPECT_EQ(m.nlink, want[i].nlink);
    EXPECT_EQ(m.filesize, want[i].data.size());
    EXPECT_EQ(m.data, want[i].data);
    EXPECT_EQ(m.namesize, std::string(want[i].name).size() + 1);
    EXPECT_EQ(m.rdevmajor, want[i].rdevmajor);
    EXPECT_EQ(m.rdevminor, want[i].rdevminor);
    for (uint32_t f : {m.uid, m.gid, m.mtime, m.devmajor, m.devminor, m.check}) EXPECT_EQ(f, 0u);
  }
  expect_trailer(a.members.back());
  EXPECT_EQ(a.end, 116u + 124 + 124 + 120 + 120 + 120 + 124);
  EXPECT_EQ(bytes.size(), 1024u);

  // The exact bytes of one member, so the field order and hex case are pinned.
  const std::string file_member =
      "070701" "00000002" "000081ED" "00000000" "00000000" "00000001" "00000000" "00000005"
      "00000000" "00000000" "00000000" "00000000" "00000005" "00000000" "init" + std::string(2, '\0') +
      "hello" + std::string(3, '\0');
  ASSERT_GE(bytes.size(), a.members[1].offset + file_member.size());
  EXPECT_EQ(std::string(bytes.begin() + a.members[1].offset,
                        bytes.begin() + a.members[1].offset + file_member.size()),
            file_member);
}

TEST(CpioNewc, EmptyListGivesOnlyTheTrailer) {
  const std::vector<uint8_t> bytes = pack_newc({});
  Archive a = read_newc(bytes);
  ASSERT_EQ(a.members.size(), 1u);
  expect_trailer(a.members[0]);
  EXPECT_EQ(a.end, 124u);
  EXPECT_EQ(bytes.size(), 512u);
}

TEST(CpioNewc, PadsToTheNext512OnlyWhenNeeded) {
  // 112 bytes of header and name, data, then the 124-byte trailer.
  for (auto [data_size, archive_size] : {std::pair<size_t, size_t>{276, 512}, {277, 1024}, {0, 512}}) {
    const std::vector<Entry> entries = {entry(EntryKind::File, "f", 0644, std::string(data_size, 'x'))};
    const std::vector<uint8_t> bytes = pack_newc(entries);
    EXPECT_EQ(bytes.size(), archive_size) << data_size;
    Archive a = read_newc(bytes);
    ASSERT_EQ(a.members.size(), 2u);
    EXPECT_EQ(a.members[0].data, std::string(data_size, 'x'));
  }
}

TEST(CpioNewc, OnlyFilesAndSymlinksCarryData) {
  const std::vector<Entry> entries = {entry(EntryKind::Dir, "d", 0755, "stray"),
                                      entry(EntryKind::BlockDev, "b", 0600, "stray", 8, 0)};
  Archive a = read_newc(pack_newc(entries));
  ASSERT_EQ(a.members.size(), 3u);
  EXPECT_EQ(a.members[0].filesize, 0u);
  EXPECT_EQ(a.members[1].filesize, 0u);
  EXPECT_EQ(a.members[1].mode, 060600u);
  EXPECT_EQ(a.members[1].rdevmajor, 8u);
}

}  // namespace
}  // namespace tovek::mkinitramfs
