/*
 * Keeps the upload server's I/O counters, turns the growth of completed receives and sends between
 * two CalcSpeed calls into per-second rates, and records the peak online count.
 */
#include "upload/upload_server.h"

#include "common/tick.h"

namespace picserver {

// Leaves the speeds, the interval baseline and the online peak untouched.
void TIocpDataMonitor::Clear() {
  FRecvSize = 0;
  FSentSize = 0;
  FPostWSARecvCounter = 0;
  FResponseWSARecvCounter = 0;
  FPostWSASendCounter = 0;
  FResponseWSASendCounter = 0;
  FContextCreateCounter = 0;
  FSendRequestCreateCounter = 0;
  FPushSendQueueCounter = 0;
  FResponseSendObjectCounter = 0;
}

void TIocpDataMonitor::CalcSpeed() { CalcSpeed(GetTickCount32()); }

void TIocpDataMonitor::CalcSpeed(std::uint32_t nowTick) {
  const std::int32_t recv = FResponseWSARecvCounter.load(std::memory_order_relaxed);
  const std::int32_t send = FResponseWSASendCounter.load(std::memory_order_relaxed);
  if (FIntervalOpen.load()) {
    const std::uint32_t elapsed = TickDiff(nowTick, FIntervalTick.load());
    // Avoids dividing by zero; the baseline stays, so this growth counts in the next call.
    if (elapsed < 1) return;
    // Counts may restart from zero after Clear, so the growth can be negative once.
    FSpeed_WSARecvResponse = static_cast<std::int64_t>(recv - FIntervalRecv.load()) * 1000 / elapsed;
    // 50 more sends in 2000 ms give 25; widening precedes the multiplication, so it cannot
    // overflow 32 bits.
    FSpeed_WSASendResponse = static_cast<std::int64_t>(send - FIntervalSend.load()) * 1000 / elapsed;
  }
  FIntervalTick = nowTick;
  FIntervalRecv = recv;
  FIntervalSend = send;
  FIntervalOpen = true;
}

void TIocpDataMonitor::NoteOnline(std::int32_t online) {
  std::int32_t seen = FMaxOnlineCount.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so a higher peak from another thread ends the loop.
  while (online > seen && !FMaxOnlineCount.compare_exchange_weak(seen, online, std::memory_order_relaxed)) {
  }
}

}  // namespace picserver
