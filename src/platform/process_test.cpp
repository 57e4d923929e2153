/*
 * Runs the process functions against a real child, a copy of sleep started from its own temporary
 * directory. RunningCopy forks and execs the copy, waits until /proc shows the new executable, and
 * cleans up the child and the directory at the end of each test. The unique path lets the search
 * tests expect exactly one match.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "common/text.h"
#include "platform/working_set.h"

namespace picserver {
namespace {
namespace fs = std::filesystem;

// A copy of sleep under a unique path, so no other process on the machine shares it.
class RunningCopy {
 public:
  // The wait below ends after at most 500 rounds of 10 ms, about 5 s, so a failed exec shows as a
  // failing test and not as a hang.
  RunningCopy() {
    std::random_device rd;
    FDir = fs::temp_directory_path() / ("picserver-process-" + std::to_string(rd()));
    fs::create_directories(FDir / "Bin");
    FProgram = FDir / "Bin" / "sleeper";
    fs::copy_file("/bin/sleep", FProgram);
    FPid = ::fork();
    if (FPid == 0) {
      ::execl(FProgram.c_str(), "sleeper", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The child's executable is its own only once exec has happened.
    for (int i = 0; i < 500 && GetProcessImagePath(static_cast<std::uint32_t>(FPid)) != FProgram.string(); ++i)
      ::usleep(10'000);
  }
  ~RunningCopy() {
    // Once Wait has reaped the child, its pid may belong to another process, so it must not be
    // killed here.
    if (!FReaped) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(FDir, ec);
  }
  std::uint32_t Pid() const { return static_cast<std::uint32_t>(FPid); }
  const fs::path& Program() const { return FProgram; }
  const fs::path& Dir() const { return FDir; }
  int Wait() {
    int status = 0;
    ::waitpid(FPid, &status, 0);
    // Tells the destructor that there is no child left to kill or reap.
    FReaped = true;
    return status;
  }

 private:
  fs::path FDir, FProgram;
  pid_t FPid = -1;
  bool FReaped = false;
};

TEST(Process, ImagePathOfARunningProcess) {
  RunningCopy copy;
  EXPECT_EQ(GetProcessImagePath(copy.Pid()), copy.Program().string());
  EXPECT_EQ(GetProcessImagePath(0x7ffffff0u), "");
  // Two routes to the same link: /proc/self/exe and the entry under the own pid.
  EXPECT_EQ(OwnExecutablePath(), fs::path(GetProcessImagePath(CurrentProcessId())));
  EXPECT_TRUE(OwnExecutablePath().is_absolute());
}

TEST(Process, FindOtherInstanceComparesFullPathsWithoutCase) {
  RunningCopy copy;
  // Passing the own pid in excludes the test program itself from the search.
  std::uint32_t pid = CurrentProcessId();
  ASSERT_TRUE(FindOtherInstance(copy.Program().string(), pid));
  EXPECT_EQ(pid, copy.Pid());

  pid = CurrentProcessId();
  EXPECT_TRUE(FindOtherInstance(UpperAscii(copy.Program().string()), pid));
  EXPECT_EQ(pid, copy.Pid());

  // The process passed in is the one excluded.
  pid = copy.Pid();
  EXPECT_FALSE(FindOtherInstance(copy.Program().string(), pid));
  EXPECT_EQ(pid, copy.Pid());

  // The same file name in another directory is another program.
  pid = CurrentProcessId();
  // The program lies in Bin below this directory, so only a comparison by file name alone would
  // find it.
  EXPECT_FALSE(FindOtherInstance((copy.Dir() / "sleeper").string(), pid));
  EXPECT_EQ(pid, CurrentProcessId());
}

TEST(Process, TerminateEndsTheOtherProcess) {
  RunningCopy copy;
  EXPECT_TRUE(TerminateProcessById(copy.Pid()));
  const int status = copy.Wait();
  // sleep leaves SIGTERM at its default action, so the child dies from the signal and has no exit
  // code.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(TerminateProcessById(0));
}

TEST(Process, FailedReExecutionReturnsItsReason) {
  std::string error;
  // The exec fails and the call returns, but the test process's descriptors above 2 have been
  // marked close-on-exec by then.
  ReExecuteProgram("/nonexistent/picserverd", {"-d"}, error);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace picserver
