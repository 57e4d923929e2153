#include "platform/descriptor_limit.h"

namespace picserver {

// Windows bounds sockets and handles by memory only (16 million handles a process), not
// by a per-process count that a connection limit would have to respect.
std::uint64_t OpenDescriptorLimit() { return 0; }

std::uint64_t RaiseDescriptorLimit() { return 0; }

}  // namespace picserver
