#pragma once
// Small helpers shared by the tests that drive a host (the shell's and the desktop
// program's). Test code only.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/ole_date.h"
#include "platform/process.h"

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

}  // namespace picserver::testing
