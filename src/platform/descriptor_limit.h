#pragma once
// The process's limit on open descriptors, which bounds how many connections the
// services can hold.

#include <cstdint>

namespace picserver {

// The soft limit on open descriptors now in force; 0 when it cannot be read or is
// unlimited.
std::uint64_t OpenDescriptorLimit();

// Raises the soft limit on open descriptors to the hard one (at start: most systems keep
// the soft one at 1024); returns the soft limit then in force, as OpenDescriptorLimit.
std::uint64_t RaiseDescriptorLimit();

}  // namespace picserver
