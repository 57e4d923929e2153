#include "platform/dir_move.h"

namespace picserver {

bool MoveDirInto(const std::filesystem::path&, const std::filesystem::path&, std::error_code& oError) {
  oError = std::make_error_code(std::errc::function_not_supported);
  return false;
}

bool MoveDirInto(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::error_code ignored;
  return MoveDirInto(source, target, ignored);
}

}  // namespace picserver
