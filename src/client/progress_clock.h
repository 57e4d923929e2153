#pragma once
// The one timeout rule of every client call (picctl's --timeout): a step under way (a
// connection being made, a request being sent, a reply being received) fails when it
// makes no progress for the timeout, progress being kProgressBytes more moved, or the
// step done. So a slow but steady transfer goes on for as long as it moves, and a
// server that answers a byte at a time, or nothing, is given up on after the timeout.
// Private to client/.

#include <chrono>
#include <cstddef>

namespace picserver::client {

class TProgressClock {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::size_t kProgressBytes = 1024;

  explicit TProgressClock(std::chrono::milliseconds aTimeout) : FTimeout(aTimeout) { Restart(); }

  // A new step begins: it has the whole timeout.
  void Restart() {
    FWindowStart = TClock::now();
    FMoved = 0;
  }
  // aBytes more were sent or received; kProgressBytes of them since the window opened
  // open the next one.
  void Moved(std::size_t aBytes) {
    FMoved += aBytes;
    if (FMoved >= kProgressBytes) Restart();
  }
  TClock::time_point Deadline() const { return FWindowStart + FTimeout; }
  // Until the deadline, at least zero.
  std::chrono::milliseconds Left() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline() - TClock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
  }
  // Whether some bytes came in the window that ran out: a trickle, not silence.
  bool Trickled() const { return FMoved > 0; }
  std::chrono::milliseconds Timeout() const { return FTimeout; }

 private:
  std::chrono::milliseconds FTimeout;
  TClock::time_point FWindowStart;
  std::size_t FMoved = 0;
};

}  // namespace picserver::client
