#include "net/connection_budget.h"

#include <algorithm>

namespace picserver {

std::size_t DerivedConnectionCap(std::uint64_t aDescriptors) {
  const std::uint64_t descriptors = aDescriptors > 0 ? aDescriptors : std::uint64_t{1} << 20;
  // A limit too low for the reserve still gives each port a quarter of what there is.
  const std::uint64_t available =
      descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
  const std::uint64_t perPort = available / 2;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(perPort / kConnectionDescriptors, 16, 1 << 20));
}

}  // namespace picserver
