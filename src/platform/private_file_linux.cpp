/*
 * Judges a file by its mode bits, following symbolic links to the target.
 */
#include "platform/private_file.h"

namespace picserver {

bool OpenToOthers(const std::filesystem::path& file, std::error_code& ec) {
  namespace fs = std::filesystem;
  const fs::perms perms = fs::status(file, ec).permissions();
  if (ec) return false;
  constexpr fs::perms kForeign = fs::perms::group_all | fs::perms::others_all;
  // Mode 0640 leaves 0040, so it counts as open.
  return (perms & kForeign) != fs::perms::none;
}

}  // namespace picserver
