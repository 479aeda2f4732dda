// The tool end to end in a temporary directory: the archive written, and output left untouched on errors.
#include "run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "cpio_newc.h"
#include "list_parser.h"

namespace tovek::mkinitramfs {
namespace {

namespace fs = std::filesystem;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mkinitramfs_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& contents) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

TEST_F(RunTest, WritesTheArchiveOfTheListedHostFiles) {
  std::string init = write("init.bin", std::string("\x7f" "ELF\0\1", 6));
  std::string list = write("list", "dir /sbin 0755\nfile /sbin/init " + init + " 0755\n");
  std::string out = (dir_ / "out.cpio").string();
  std::ostringstream err;
  ASSERT_EQ(run(out, list, err), 0) << err.str();
  EXPECT_EQ(err.str(), "");

  std::vector<Entry> expected = {{EntryKind::Dir, "sbin", 0755, {}},
                                 {EntryKind::File, "sbin/init", 0755, {0x7f, 'E', 'L', 'F', 0, 1}}};
  std::vector<uint8_t> want = pack_newc(expected);
  EXPECT_EQ(slurp(out), std::string(want.begin(), want.end()));
  EXPECT_FALSE(fs::exists(out + ".tmp"));
}

TEST_F(RunTest, BadListLeavesTheOutputUntouched) {
  std::string list = write("list", "# root\ndir /sbin 0755\nfile /sbin/init " + (dir_ / "nope").string() + " 0755\n");
  std::string out = write("out.cpio", "previous archive");
  std::ostringstream err;
  EXPECT_EQ(run(out, list, err), 1);
  EXPECT_EQ(err.str(), "mkinitramfs: " + list + ":3: cannot read source file '" + (dir_ / "nope").string() + "'\n");
  EXPECT_EQ(slurp(out), "previous archive");

  std::string fresh = (dir_ / "fresh.cpio").string();
  EXPECT_EQ(run(fresh, list, err), 1);
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(RunTest, UnreadableListOrDirectoryAsSourceIsAnError) {
  std::ostringstream err;
  std::string out = (dir_ / "out.cpio").string();
  EXPECT_EQ(run(out, (dir_ / "missing").string(), err), 1);
  EXPECT_EQ(err.str(), "mkinitramfs: " + (dir_ / "missing").string() + ": cannot read\n");

  err.str("");
  std::string list = write("list", "file /x " + dir_.string() + " 0644\n");
  EXPECT_EQ(run(out, list, err), 1);
  EXPECT_EQ(err.str(), "mkinitramfs: " + list + ":1: cannot read source file '" + dir_.string() + "'\n");
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace tovek::mkinitramfs
