#pragma once
// Memory figures of a process, as the monitor panel shows them.

#include <cstdint>

namespace picserver {

// The resident (working-set) size of process pid in bytes; 0 when the process does not
// exist or its figures cannot be read. Any thread may call it.
std::uint64_t GetWorkingSetSize(std::uint32_t pid);

// Hands the memory that the allocator holds free back to the system, beyond a little kept
// at hand: after a large document the freed nodes would otherwise stay with the process.
// Takes time in proportion to the heap, so it suits the end of a large piece of work, not
// every request. Any thread may call it.
void ReleaseFreeMemory();

// Sets the allocator up to give large blocks back to the system when they are freed
// (blocks above a few MiB come from the system and go back to it; a freed arena top
// above a few MiB is trimmed), in place of glibc's adjustment that, after one large
// frame, keeps every later one of that size for ever. Called once at start.
void LimitRetainedMemory();

// The id of the calling process.
std::uint32_t CurrentProcessId();

}  // namespace picserver
