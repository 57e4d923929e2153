#include "upload/logic_pool.h"

#include <chrono>

namespace picserver {

namespace {
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

TLogicPool::TLogicPool(int pvThreads) : FThreadCount(pvThreads) {
  for (int i = 0; i < pvThreads; ++i) FThreads.emplace_back([this] { Run(); });
}

TLogicPool::~TLogicPool() { Join(); }

void TLogicPool::Schedule(std::function<void()> pvTask) {
  bool wake;
  {
    std::lock_guard lock(FLock);
    FTasks.push_back(std::move(pvTask));
    const int queued = ++FQueued;
    wake = FSleeping > 0 && queued > FSpinning.load();
  }
  if (wake) FWake.notify_one();
}

bool TLogicPool::TryBeginLinger() {
  if (FQueued.load() > 0) return false;
  if (FLingering.fetch_add(1) >= ThreadCount() - kReservedWorkers) {
    --FLingering;
    return false;
  }
  return true;
}

void TLogicPool::Join() {
  {
    std::lock_guard lock(FLock);
    FStopping = true;
  }
  FWake.notify_all();
  for (auto& thread : FThreads)
    if (thread.joinable()) thread.join();
  FThreads.clear();
}

// True when work showed up while spinning, or when spinning was not allowed.
bool TLogicPool::SpinForWork() {
  if (FSpinning.fetch_add(1) >= kMaxSpinners) {
    --FSpinning;
    return false;
  }
  // The clock is read only every few hundred rounds, and each round pauses the core, so
  // the spin neither floods the clock source nor starves a sibling hyper-thread.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicroseconds);
  bool found = false;
  for (int round = 0; !found; ++round) {
    found = FQueued.load(std::memory_order_relaxed) > 0;
    CpuRelax();
    if ((round & 255) == 255 && std::chrono::steady_clock::now() > until) break;
  }
  --FSpinning;
  return found;
}

void TLogicPool::Run() {
  for (;;) {
    SpinForWork();
    std::function<void()> task;
    {
      std::unique_lock lock(FLock);
      while (FTasks.empty() && !FStopping) {
        ++FSleeping;
        FWake.wait(lock);
        --FSleeping;
      }
      if (FTasks.empty()) return;  // stopping, and nothing left
      task = std::move(FTasks.front());
      FTasks.pop_front();
      --FQueued;
    }
    task();
  }
}

}  // namespace picserver
