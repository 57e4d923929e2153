#include "platform/working_set.h"

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <malloc.h>

#include "platform/windows_handle.h"

namespace picserver {

std::uint64_t GetWorkingSetSize(std::uint32_t pid) {
  TOwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return 0;
  PROCESS_MEMORY_COUNTERS counters{};
  if (!::GetProcessMemoryInfo(process.Get(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

// The C runtime's heap gives freed blocks back to the process heap, which decommits
// large free ranges on its own; _heapmin asks it to do so now.
void ReleaseFreeMemory() { ::_heapmin(); }

// Blocks above the heap's own threshold (512 KiB on 64-bit Windows) are mapped and unmapped
// one by one already.
void LimitRetainedMemory() {}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

}  // namespace picserver
