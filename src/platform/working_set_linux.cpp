#include "platform/working_set.h"

#include <malloc.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The runtime's own (sanitizer/allocator_interface.h, which GCC does not install).
extern "C" void __sanitizer_purge_allocator();
#endif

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

void ReleaseFreeMemory() {
  // Every arena, not only the main one: the freed nodes lie in the worker threads' arenas,
  // whose tops glibc trims on its own only when the last chunk at the top is freed.
  ::malloc_trim(64 * 1024);
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer its own allocator is the one in use, and it gives free pages
  // back only when it is next used, which an idle server may not be for long.
  __sanitizer_purge_allocator();
#endif
}

void LimitRetainedMemory() {
  // Above the largest buffer the upload server pools (1 MiB frames), so that pooled and
  // everyday blocks stay on the heap and only the rare large ones cost a mapping.
  ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace picserver
