#include "upload/logic_pool.h"

#include <algorithm>
#include <chrono>

#include "platform/socket_io.h"

namespace picserver {

namespace {
// The pool whose thread this is; null on other threads.
thread_local TLogicPool* gCurrentPool = nullptr;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

TLogicPool::TLogicPool(int pvThreads) : FThreadCount(pvThreads) {
  for (int i = 0; i < pvThreads; ++i)
    FThreads.emplace_back([this] {
      gCurrentPool = this;
      // Replies over TLS are sent from here through OpenSSL, whose writes have no
      // MSG_NOSIGNAL.
      BlockBrokenPipeSignal();
      Run();
    });
}

TLogicPool::TLongWait::TLongWait() : FPool(gCurrentPool) {
  if (FPool) FPool->BeginLongWait();
}

TLogicPool::TLongWait::~TLongWait() {
  if (FPool) FPool->EndLongWait();
}

void TLogicPool::BeginLongWait() {
  std::vector<std::thread> ended;
  TMutexLock lock(FLock);
  ++FLongWaits;
  // Stand-ins that have ended are joined here, so that their stacks go back.
  for (auto it = FStandInThreads.begin(); it != FStandInThreads.end();) {
    if (std::find(FEndedStandIns.begin(), FEndedStandIns.end(), it->get_id()) != FEndedStandIns.end()) {
      ended.push_back(std::move(*it));
      it = FStandInThreads.erase(it);
    } else {
      ++it;
    }
  }
  FEndedStandIns.clear();
  if (!FStopping && FStandIns < FLongWaits && FStandIns < kMostStandIns) {
    ++FStandIns;
    FStandInThreads.emplace_back([this] {
      gCurrentPool = this;
      BlockBrokenPipeSignal();  // as the regular workers
      RunStandIn();
    });
  }
  lock.Unlock();
  for (auto& thread : ended) thread.join();
}

void TLogicPool::EndLongWait() {
  {
    TMutexLock lock(FLock);
    --FLongWaits;
  }
  // A stand-in now beyond the waits sees it and ends.
  FWake.NotifyAll();
}

TLogicPool::~TLogicPool() { Join(); }

void TLogicPool::Schedule(std::function<void()> pvTask) {
  bool wake;
  {
    TMutexLock lock(FLock);
    FTasks.push_back(std::move(pvTask));
    const int queued = ++FQueued;
    wake = FSleeping > 0 && queued > FSpinning.load();
  }
  if (wake) FWake.NotifyOne();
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
    TMutexLock lock(FLock);
    FStopping = true;
  }
  FWake.NotifyAll();
  for (auto& thread : FThreads)
    if (thread.joinable()) thread.join();
  FThreads.clear();
  // The regular threads ran every task, so no wait is left and every stand-in ends.
  std::vector<std::thread> standIns;
  {
    TMutexLock lock(FLock);
    standIns.swap(FStandInThreads);
  }
  FWake.NotifyAll();
  for (auto& thread : standIns)
    if (thread.joinable()) thread.join();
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
      TMutexLock lock(FLock);
      while (FTasks.empty() && !FStopping) {
        ++FSleeping;
        FWake.Wait(lock);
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

void TLogicPool::RunStandIn() {
  TMutexLock lock(FLock);
  for (;;) {
    while (FTasks.empty() && !FStopping && FStandIns <= FLongWaits) {
      ++FSleeping;
      FWake.Wait(lock);
      --FSleeping;
    }
    if (FStandIns > FLongWaits || (FStopping && FTasks.empty())) break;
    auto task = std::move(FTasks.front());
    FTasks.pop_front();
    --FQueued;
    lock.Unlock();
    task();
    lock.Lock();
  }
  --FStandIns;
  FEndedStandIns.push_back(std::this_thread::get_id());
  // The wake-up that found this stand-in may have been meant for a task.
  if (!FTasks.empty()) FWake.NotifyOne();
}

}  // namespace picserver
