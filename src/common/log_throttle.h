#pragma once
// At most one log line per interval for an event that may repeat in bursts (refused
// connections, failed accepts, failed handshakes), so that a scan of a port or a run out
// of descriptors cannot fill the log. Any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace picserver {

class TLogThrottle {
 public:
  explicit TLogThrottle(std::chrono::milliseconds aInterval) : FInterval(aInterval) {}

  // True when a line is due now, which opens the next interval; otherwise the event is
  // counted as held back.
  bool Due();
  // " (N more since the last report)" for the events held back since the last line that
  // was due, or empty; clears the count. For the caller that Due just answered true.
  std::string HeldBack();

 private:
  const std::chrono::milliseconds FInterval;
  std::atomic<std::int64_t> FLast{0};  // steady-clock ticks of the last line; 0: none yet
  std::atomic<std::uint64_t> FHeld{0};
};

}  // namespace picserver
