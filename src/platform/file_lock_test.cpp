/*
 * Checks who conflicts with whom over a whole-file lock, and when the lock goes away. Every test
 * works on one small file in a directory of its own, opened several times, since each open is a
 * separate lock owner. Forked children stand in for other processes and report through an exit
 * code or a pipe.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace picserver {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    FDir = fs::temp_directory_path() / ("picserver-filelock-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(FDir);
    FFile = FDir / "p.jpg.temp";
    std::ofstream(FFile) << "part";
  }
  void TearDown() override { fs::remove_all(FDir); }

  // Each call makes a new open, and so a new possible lock holder; the caller closes it.
  int Open() const {
    const int fd = ::open(FFile.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
  }

  fs::path FDir;
  fs::path FFile;
};

TEST_F(FileLockTest, TwoOpensInOneProcessConflictUntilTheHolderCloses) {
  const int first = Open();
  const int second = Open();
  EXPECT_TRUE(TryLockWholeFile(first));
  // The same open may take it again; another open may not, even in the same thread.
  EXPECT_TRUE(TryLockWholeFile(first));
  EXPECT_FALSE(TryLockWholeFile(second));
  const int duplicate = ::dup(first);
  ::close(first);
  // A duplicate shares the open, so the lock stays.
  EXPECT_FALSE(TryLockWholeFile(second));
  ::close(duplicate);
  EXPECT_TRUE(TryLockWholeFile(second));
  ::close(second);
}

TEST_F(FileLockTest, AnotherProcessIsRefusedAndTheLockGoesWithItsHolder) {
  const int held = Open();
  ASSERT_TRUE(TryLockWholeFile(held));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The inherited descriptor shares the parent's open; a fresh open does not.
    const int own = ::open(FFile.c_str(), O_RDWR | O_CLOEXEC);
    ::_exit(own >= 0 && !TryLockWholeFile(own) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit code 0 means the child opened the file and was refused; a failed open or a granted lock
  // gives 1.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // A holder that dies (SIGKILL) takes its lock along.
  ::close(held);
  // The pipe tells the parent when the child has tried the lock. Without it the parent could try
  // first and take the lock itself.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int own = ::open(FFile.c_str(), O_RDWR | O_CLOEXEC);
    const char byte = own >= 0 && TryLockWholeFile(own) ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child has written its byte, after which the child sleeps in pause, still
  // holding the lock.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  const int mine = Open();
  EXPECT_FALSE(TryLockWholeFile(mine));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, &status, 0);
  // The child has been waited for, so its descriptors are closed and the lock is free by now.
  EXPECT_TRUE(TryLockWholeFile(mine));
  ::close(mine);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(FileLockTest, FileAtPathFollowsRenames) {
  const int fd = Open();
  EXPECT_TRUE(IsFileAtPath(fd, FFile));
  const fs::path final = FDir / "p.jpg";
  fs::rename(FFile, final);
  EXPECT_FALSE(IsFileAtPath(fd, FFile));
  EXPECT_TRUE(IsFileAtPath(fd, final));
  // The old file lives on as p.jpg, so the new one cannot get the same inode number.
  std::ofstream(FFile) << "new part";
  EXPECT_FALSE(IsFileAtPath(fd, FFile));
  ::close(fd);
}

TEST(FileLock, BadDescriptorRaises) { EXPECT_THROW(TryLockWholeFile(-1), std::system_error); }

}  // namespace
}  // namespace picserver
