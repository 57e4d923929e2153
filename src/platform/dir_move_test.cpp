#include "platform/dir_move.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <string>

namespace picserver {
namespace {

namespace fs = std::filesystem;

fs::path MakeTempDir(const fs::path& parent) {
  std::random_device rd;
  fs::path dir = parent / ("picserver-dirmove-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  return dir;
}

// The stream is a temporary, closed at the end of its statement, so the text is in the file before
// the move starts.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A missing file reads as an empty string, so comparing with a non-empty text also proves that the
// file exists.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DirMoveTest : public ::testing::Test {
 protected:
  void SetUp() override { Root = MakeTempDir(fs::temp_directory_path()); }
  void TearDown() override { fs::remove_all(Root); }
  fs::path Root;
};

TEST_F(DirMoveTest, MovesWholeDirectoryAndCreatesTargetChain) {
  WriteFile(Root / "in/A-K1/1.jpg", "one");
  WriteFile(Root / "in/A-K1/note.txt", "note");
  WriteFile(Root / "in/A-K1/tmp-x/2.jpg", "two");
  std::error_code ec;
  // Neither up nor S-U exists yet, so the move has to make both before A-K1 can land there.
  ASSERT_TRUE(MoveDirInto(Root / "in/A-K1", Root / "up/S-U", ec)) << ec.message();
  EXPECT_FALSE(fs::exists(Root / "in/A-K1"));
  EXPECT_EQ(ReadFile(Root / "up/S-U/A-K1/1.jpg"), "one");
  EXPECT_EQ(ReadFile(Root / "up/S-U/A-K1/note.txt"), "note");
  EXPECT_EQ(ReadFile(Root / "up/S-U/A-K1/tmp-x/2.jpg"), "two");
}

TEST_F(DirMoveTest, MergesIntoExistingDirectoryReplacingSameNames) {
  WriteFile(Root / "up/S-U/A-K1/1.jpg", "old one");
  WriteFile(Root / "up/S-U/A-K1/kept.jpg", "kept");
  // The directory sub stands on both sides, which takes the merge down a second level; kept.jpg
  // has no counterpart and must survive.
  WriteFile(Root / "up/S-U/A-K1/sub/a.txt", "old a");
  WriteFile(Root / "in/A-K1/1.jpg", "new one");
  WriteFile(Root / "in/A-K1/2.jpg", "two");
  WriteFile(Root / "in/A-K1/sub/a.txt", "new a");
  WriteFile(Root / "in/A-K1/sub/b.txt", "b");
  std::error_code ec;
  // The trailing slash is deliberate: the path then has no last name of its own, and the target
  // must still be called A-K1.
  ASSERT_TRUE(MoveDirInto(Root / "in/A-K1/", Root / "up/S-U", ec)) << ec.message();
  EXPECT_FALSE(fs::exists(Root / "in/A-K1"));
  EXPECT_EQ(ReadFile(Root / "up/S-U/A-K1/1.jpg"), "new one");
  EXPECT_EQ(ReadFile(Root / "up/S-U/A-K1/2.jpg"), "two");
  EXPECT_EQ(ReadFile(Root / "up/S-U/A-K1/kept.jpg"), "kept");
  EXPECT_EQ(ReadFile(Root / "up/S-U/A-K1/sub/a.txt"), "new a");
  EXPECT_EQ(ReadFile(Root / "up/S-U/A-K1/sub/b.txt"), "b");
}

TEST_F(DirMoveTest, FailuresReportAndKeepTheSource) {
  std::error_code ec;
  EXPECT_FALSE(MoveDirInto(Root / "missing", Root / "up", ec));
  EXPECT_TRUE(ec);

  WriteFile(Root / "file", "x");
  // The source exists but is a plain file, which is refused as well.
  EXPECT_FALSE(MoveDirInto(Root / "file", Root / "up", ec));
  EXPECT_TRUE(ec);

  // A file where the bill's directory would go.
  WriteFile(Root / "in/A-K1/1.jpg", "one");
  WriteFile(Root / "up/A-K1", "in the way");
  EXPECT_FALSE(MoveDirInto(Root / "in/A-K1", Root / "up", ec));
  EXPECT_TRUE(ec);
  EXPECT_EQ(ReadFile(Root / "in/A-K1/1.jpg"), "one");
  EXPECT_EQ(ReadFile(Root / "up/A-K1"), "in the way");

  // Into a directory below itself.
  EXPECT_FALSE(MoveDirInto(Root / "in", Root / "in/A-K1", ec));
  EXPECT_TRUE(fs::exists(Root / "in/A-K1/1.jpg"));

  // The target's chain cannot be made: a file stands in it.
  EXPECT_FALSE(MoveDirInto(Root / "in/A-K1", Root / "file/sub", ec));
  EXPECT_TRUE(fs::exists(Root / "in/A-K1/1.jpg"));
}

TEST_F(DirMoveTest, MovesAcrossFileSystems) {
  const fs::path shm = "/dev/shm";
  struct stat a {
  }, b{};
  if (::stat(shm.c_str(), &a) != 0 || ::stat(Root.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system beside the temp directory";
  }
  const fs::path other = MakeTempDir(shm);
  WriteFile(Root / "in/A-K1/1.jpg", "one");
  WriteFile(Root / "in/A-K1/sub/2.jpg", "two");
  WriteFile(other / "up/A-K1/1.jpg", "old");
  std::error_code ec;
  const bool moved = MoveDirInto(Root / "in/A-K1", other / "up", ec);
  const std::string one = ReadFile(other / "up/A-K1/1.jpg");
  const std::string two = ReadFile(other / "up/A-K1/sub/2.jpg");
  const bool sourceGone = !fs::exists(Root / "in/A-K1");
  fs::remove_all(other);
  EXPECT_TRUE(moved) << ec.message();
  EXPECT_EQ(one, "one");
  EXPECT_EQ(two, "two");
  EXPECT_TRUE(sourceGone);
}

}  // namespace
}  // namespace picserver
