#include "platform/descriptor_limit.h"

#include <sys/resource.h>

namespace picserver {

std::uint64_t OpenDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace picserver
