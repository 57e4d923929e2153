/*
 * Reads and raises the soft descriptor limit of this process.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

namespace picserver {

std::uint64_t OpenDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t RaiseDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Read back rather than assumed: if setrlimit is refused, the caller gets the old limit, still
  // in force.
  return OpenDescriptorLimit();
}

}  // namespace picserver
