#include "platform/working_set.h"

#include <unistd.h>

#include <fstream>
#include <string>

namespace picserver {

std::uint64_t GetWorkingSetSize(std::uint32_t pid) {
  // statm: total program size, then the resident set, both in pages.
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::uint64_t sizePages = 0, residentPages = 0;
  if (!(statm >> sizePages >> residentPages)) return 0;
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return 0;
  return residentPages * static_cast<std::uint64_t>(pageSize);
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace picserver
