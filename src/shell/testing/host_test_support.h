#pragma once
// Small helpers shared by the tests that drive a host (the shell's and the desktop
// program's), and their fixture. Test code only.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "common/ole_date.h"
#include "common/paths.h"
#include "platform/process.h"
#include "shell/host.h"
#include "shell/startup.h"

namespace picserver::testing {

// A new, empty directory under the system's temporary directory; the caller removes it.
inline std::filesystem::path MakeTempDir(const std::string& tag) {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / ("picserver-" + tag + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

// The project's resources/ (ctest names it), else the binaries' directory, where the
// build copies them.
inline std::filesystem::path ResourceDir() {
  if (const char* r = std::getenv("PICSERVER_RESOURCES")) return r;
  return OwnExecutablePath().parent_path();
}

inline double At(int year, int month, int day, int hour, int minute, int second = 0) {
  return EncodeOleDate({year, month, day, hour, minute, second, 0});
}

inline bool Contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// A home with the catalogue's files and its first run done, a clock the test sets, and a
// restart recorded instead of run. The current directory (which the host changes) is
// given back at the end.
class THostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FStartDir = std::filesystem::current_path();
    FHome = MakeTempDir("home");
    ProvisionHome(ResourceDir(), FHome);
    RunFirstRunStep(FHome, nullptr);
  }
  void TearDown() override {
    std::filesystem::current_path(FStartDir);
    std::error_code ec;
    std::filesystem::remove_all(FHome, ec);
  }

  // The options of a host in the home that would restart as executable.
  THostOptions HostOptions(const std::filesystem::path& executable) {
    THostOptions o;
    o.Home = FHome;
    o.Executable = executable;
    o.RestartArguments = {"--home", Utf8FromPath(FHome)};
    o.ScanInterval = std::chrono::milliseconds(50);
    o.Clock = [this] { return FNow; };
    o.ReExecute = [this](const std::filesystem::path& program, const std::vector<std::string>& arguments) {
      FReExecutedProgram = program;
      FReExecutedArguments = arguments;
      FReExecutedIn = std::filesystem::current_path();
    };
    return o;
  }

  std::filesystem::path FStartDir;
  std::filesystem::path FHome;
  double FNow = At(2026, 12, 20, 14, 0);
  std::filesystem::path FReExecutedProgram;
  std::vector<std::string> FReExecutedArguments;
  std::filesystem::path FReExecutedIn;
};

}  // namespace picserver::testing
