#include "common/private_file.h"

namespace picserver {

bool OpenToOthers(const std::filesystem::path& file, std::error_code& ec) {
  namespace fs = std::filesystem;
  const fs::perms perms = fs::status(file, ec).permissions();
  if (ec) return false;
#ifdef _WIN32
  // Windows keeps who may read a file in its ACL, which these bits do not show (they say
  // 0666 for every writable file); docs/windows.md says how to restrict the file.
  return false;
#endif
  constexpr fs::perms kForeign = fs::perms::group_all | fs::perms::others_all;
  return (perms & kForeign) != fs::perms::none;
}

}  // namespace picserver
