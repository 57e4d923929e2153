/*
 * Takes the steady clock, which never steps back, and keeps its milliseconds modulo 2^32.
 */
#include "common/tick.h"

#include <chrono>

namespace picserver {

std::uint32_t GetTickCount32() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<std::uint32_t>(ms.count());
}

}  // namespace picserver
