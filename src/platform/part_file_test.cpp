/*
 * Exercises TPartFile and MovePartInPlace on real files, in a scratch directory that each test
 * makes anew and removes afterwards. The tests follow a part's life: it is opened and locked,
 * truncated, written at offsets, checked against its name and at last moved to its final name. The
 * size the object tracks is compared with the bytes read back through a second, independent
 * stream. Calls that return an error code succeed when it is false, hence the many EXPECT_FALSE
 * lines.
 */
#include "platform/part_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace picserver {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class PartFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers in the name keep test runs at the same time out of each other's files.
    FDir = fs::temp_directory_path() / ("picserver-partfile-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(FDir / "bill");
    FPart = FDir / "bill" / "p.jpg.temp";
  }
  void TearDown() override { fs::remove_all(FDir); }

  static std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next call looks at it.
  static void Write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

  fs::path FDir;
  fs::path FPart;
};

TEST_F(PartFileTest, OpensCreatesAndLocksAgainstEveryOtherOpen) {
  TPartFile first;
  std::error_code error;
  EXPECT_EQ(first.OpenLocked(FPart, false, error), TPartFile::TOpen::Missing);
  EXPECT_FALSE(first.IsOpen());
  // Creating makes the file but not its directory, so a missing directory is Missing even with
  // create set.
  EXPECT_EQ(first.OpenLocked(FDir / "gone" / "p.jpg.temp", true, error), TPartFile::TOpen::Missing);
  ASSERT_EQ(first.OpenLocked(FPart, true, error), TPartFile::TOpen::Locked) << error.message();
  EXPECT_EQ(first.Size(), 0);

  TPartFile second;
  // Busy within one process: the lock belongs to the open file, not to the process.
  EXPECT_EQ(second.OpenLocked(FPart, false, error), TPartFile::TOpen::Busy);
  // The lock goes with the open, also when the part is moved to another owner.
  TPartFile moved = std::move(first);
  EXPECT_FALSE(first.IsOpen());
  EXPECT_EQ(second.OpenLocked(FPart, false, error), TPartFile::TOpen::Busy);
  moved.Close();
  EXPECT_EQ(second.OpenLocked(FPart, false, error), TPartFile::TOpen::Locked);

  // A directory at the name is no part.
  fs::create_directories(FDir / "dir.temp");
  TPartFile third;
  EXPECT_EQ(third.OpenLocked(FDir / "dir.temp", true, error), TPartFile::TOpen::Failed);
  EXPECT_TRUE(error);
}

TEST_F(PartFileTest, WritesAtOffsetsTrackTheSizeAndTruncateEmpties) {
  Write(FPart, "abandoned");
  TPartFile part;
  std::error_code error;
  ASSERT_EQ(part.OpenLocked(FPart, true, error), TPartFile::TOpen::Locked);
  EXPECT_EQ(part.Size(), 9);
  EXPECT_FALSE(part.Truncate());
  EXPECT_EQ(part.Size(), 0);
  EXPECT_EQ(Read(FPart), "");
  const Bytes head{'0', '1', '2'};
  const Bytes tail{'5', '6'};
  EXPECT_FALSE(part.WriteAt(head, 0));
  EXPECT_EQ(part.Size(), 3);
  // Two bytes at 5 end at 7 and leave a gap at 3 and 4, which reads as zeros.
  EXPECT_FALSE(part.WriteAt(tail, 5));
  EXPECT_EQ(part.Size(), 7);
  EXPECT_FALSE(part.WriteAt(head, 1));  // inside: no growth
  EXPECT_EQ(part.Size(), 7);
  // The last write put 0, 1, 2 over bytes 1 to 3, so one zero of the gap is left at 4.
  EXPECT_EQ(Read(FPart), (std::string{'0', '0', '1', '2', '\0', '5', '6'}));
  EXPECT_TRUE(part.StillAt(FPart));
  EXPECT_EQ(part.Size(), 7);
  EXPECT_FALSE(part.FlushData(FPart));
}

// Whatever makes the name denote something else than the open part: the part is not
// written through the name any more, and the moved file keeps what it had.
TEST_F(PartFileTest, StillAtFailsOnceTheNameDenotesAnotherFile) {
  struct TCase {
    const char* Name;
    std::function<void(const fs::path& dir, const fs::path& part)> Change;
  };
  const std::vector<TCase> cases = {
      {"part renamed to its final name",
       [](const fs::path&, const fs::path& part) { fs::rename(part, fs::path(part).replace_extension()); }},
      {"bill directory moved away (the scanner filing it)",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directories(dir / "uploaded");
         fs::rename(dir / "bill", dir / "uploaded" / "bill");
       }},
      {"another file put at the name",
       [](const fs::path&, const fs::path& part) {
         // The other file is made under its own name and then renamed over the part. Writing to
         // the part's name directly would keep the same file, and StillAt would rightly stay true.
         fs::path other = part;
         other += ".new";
         std::ofstream(other) << "other";
         fs::rename(other, part);
       }},
      {"part removed", [](const fs::path&, const fs::path& part) { fs::remove(part); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The case before may have moved, replaced or removed the part, so each one starts from an
    // empty bill directory.
    fs::remove_all(FDir);
    fs::create_directories(FDir / "bill");
    TPartFile part;
    std::error_code error;
    ASSERT_EQ(part.OpenLocked(FPart, true, error), TPartFile::TOpen::Locked);
    ASSERT_FALSE(part.WriteAt(Bytes{'a', 'b'}, 0));
    ASSERT_TRUE(part.StillAt(FPart));
    c.Change(FDir, FPart);
    EXPECT_FALSE(part.StillAt(FPart));
  }
}

TEST_F(PartFileTest, MovingInPlaceReplacesOnlyWhenAsked) {
  const fs::path final = FDir / "bill" / "p.jpg";
  Write(FPart, "new");
  Write(final, "old");
  EXPECT_EQ(MovePartInPlace(FPart, final, false), std::errc::file_exists);
  EXPECT_EQ(Read(final), "old");
  EXPECT_EQ(Read(FPart), "new");
  EXPECT_FALSE(MovePartInPlace(FPart, final, true));
  EXPECT_EQ(Read(final), "new");
  EXPECT_FALSE(fs::exists(FPart));

  Write(FPart, "newer");
  fs::remove(final);
  // With the final name free, the move succeeds without replace.
  EXPECT_FALSE(MovePartInPlace(FPart, final, false));
  EXPECT_EQ(Read(final), "newer");
  // Nothing to move: the system's reason.
  EXPECT_EQ(MovePartInPlace(FPart, final, false), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace picserver
