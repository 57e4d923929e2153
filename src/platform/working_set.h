#pragma once
// Memory figures of a process, as the monitor panel shows them.

#include <cstdint>

namespace picserver {

// The resident (working-set) size of process pid in bytes; 0 when the process does not
// exist or its figures cannot be read. Any thread may call it.
std::uint64_t GetWorkingSetSize(std::uint32_t pid);

// The id of the calling process.
std::uint32_t CurrentProcessId();

}  // namespace picserver
