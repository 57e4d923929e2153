// The platform layer's files on every system: what the server relies on when a file is
// open elsewhere (the home's lock, a download under way while the scanner moves the
// picture or replaces the name).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "platform/file_identity.h"
#include "platform/file_sync.h"
#include "platform/home_lock.h"
#include "platform/read_only_file.h"
#include "platform/working_set.h"

namespace picserver {
namespace {

namespace fs = std::filesystem;

class OpenFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    FDir = fs::temp_directory_path() / ("picserver-open-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(FDir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(FDir, ec);
  }
  fs::path Write(const std::string& name, const std::string& content) {
    const fs::path path = FDir / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string ReadAll(const TReadOnlyFile& file) {
    std::string out(file.Size(), '\0');
    out.resize(file.ReadAt(0, out.data(), out.size()));
    return out;
  }
  fs::path FDir;
};

TEST_F(OpenFilesTest, OneHomeLockAtATimeAndItNamesItsHolder) {
  auto first = THomeLock::Acquire(FDir);
  ASSERT_TRUE(first);
  EXPECT_FALSE(THomeLock::Acquire(FDir)) << "a second open of the lock, even in one process, is refused";
  ASSERT_TRUE(THomeLock::HolderPid(FDir));
  EXPECT_EQ(*THomeLock::HolderPid(FDir), CurrentProcessId());
  first.reset();
  EXPECT_TRUE(THomeLock::Acquire(FDir)) << "released with its holder";
}

TEST_F(OpenFilesTest, AnOpenPictureIsMovedAndRemovedWhileItIsRead) {
  const fs::path picture = Write("1.jpg", "picture bytes");
  TReadOnlyFile file;
  std::error_code error;
  ASSERT_TRUE(file.Open(picture, error)) << error.message();
  const auto identity = FileIdentityOf(picture);
  ASSERT_TRUE(identity);
  EXPECT_EQ(file.Identity(), *identity);

  const fs::path moved = FDir / "uploaded" / "1.jpg";
  fs::create_directories(moved.parent_path());
  fs::rename(picture, moved);  // the scanner filing it
  EXPECT_EQ(ReadAll(file), "picture bytes");
  EXPECT_EQ(FileIdentityOf(moved)->Inode, identity->Inode) << "a rename keeps the identity";
  fs::remove(moved);  // the cleaner
  EXPECT_EQ(ReadAll(file), "picture bytes");
}

TEST_F(OpenFilesTest, ANameReplacedWhileOpenKeepsTheOpenedContent) {
  const fs::path name = Write("System.ini", "old");
  TReadOnlyFile file;
  std::error_code error;
  ASSERT_TRUE(file.Open(name, error)) << error.message();
  const std::error_code replaced = ReplaceFileDurably(name, "new content");
  ASSERT_FALSE(replaced) << replaced.message();
  EXPECT_EQ(ReadAll(file), "old");
  TReadOnlyFile again;
  ASSERT_TRUE(again.Open(name, error)) << error.message();
  EXPECT_EQ(ReadAll(again), "new content");
  EXPECT_NE(FileIdentityOf(name), file.Identity()) << "a rename over the name changes what it denotes";
}

TEST_F(OpenFilesTest, ADirectoryOrNothingIsNoFileToRead) {
  TReadOnlyFile file;
  std::error_code error;
  EXPECT_FALSE(file.Open(FDir, error));
  EXPECT_EQ(error, std::errc::invalid_argument);
  EXPECT_FALSE(file.Open(FDir / "absent.jpg", error));
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

// An upload flushes the directory it has just made while another connection makes the
// same one, or the scanner removes the bill directory it has emptied: each flush either
// holds or says the directory is gone, never that it is in use (Wine keeps a directory
// being made or removed open without sharing writes for a moment).
TEST_F(OpenFilesTest, ADirectoryBeingMadeOrRemovedIsFlushedOrGone) {
  const fs::path bill = FDir / "S01-U07";
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop.load()) {
      std::error_code ec;
      fs::create_directory(bill, ec);
      fs::remove(bill, ec);
    }
  });
  int flushed = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::error_code error = FlushDirectory(bill);
    if (!error)
      ++flushed;
    else if (error != std::errc::no_such_file_or_directory) {
      ADD_FAILURE() << "flush " << i << ": " << error.message();
      break;
    }
  }
  stop = true;
  other.join();
  RecordProperty("flushed", flushed);
}

}  // namespace
}  // namespace picserver
