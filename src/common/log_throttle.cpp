#include "common/log_throttle.h"

namespace picserver {

bool TLogThrottle::Due() {
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t last = FLast.load(std::memory_order_relaxed);
  const auto since = std::chrono::steady_clock::duration(now - last);
  // Of several threads finding it due at once, one wins the exchange and logs.
  if ((last == 0 || since >= FInterval) && FLast.compare_exchange_strong(last, now)) return true;
  FHeld.fetch_add(1, std::memory_order_relaxed);
  return false;
}

std::string TLogThrottle::HeldBack() {
  const std::uint64_t held = FHeld.exchange(0, std::memory_order_relaxed);
  if (held == 0) return {};
  return " (" + std::to_string(held) + " more since the last report)";
}

}  // namespace picserver
