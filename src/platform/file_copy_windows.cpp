#include "platform/file_copy.h"
#include "platform/windows_handle.h"

namespace picserver {

std::error_code CopyFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) return LastWindowsError();
  return {};
}

}  // namespace picserver
