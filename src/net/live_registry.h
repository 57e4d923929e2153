#pragma once
// The live connections of a server, so that it can close them all and wait until they
// are gone without ending the process (Asio's connection_manager, Beast's listener). A
// session is admitted when it starts and removed by its own end (its destructor or its
// shared_ptr's deleter), before its memory can be reused. Any thread.

#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/thread_annotations.h"

namespace picserver {

template <class Session>
class TLiveRegistry {
 public:
  enum class TAdmission { Admitted, Stopping, Full };

  // Full when aLimit sessions are live, Stopping once BeginStop was called (until
  // Reopen): the caller must then close the session itself.
  TAdmission Admit(const std::shared_ptr<Session>& aSession,
                   std::size_t aLimit = std::numeric_limits<std::size_t>::max()) {
    TMutexLock lock(FLock);
    if (FStopping) return TAdmission::Stopping;
    if (FLive.size() >= aLimit) return TAdmission::Full;
    FLive.emplace(aSession.get(), aSession);
    FCount.store(FLive.size(), std::memory_order_relaxed);
    return TAdmission::Admitted;
  }
  // True when the session was live.
  bool Remove(Session* pvSession) {
    TMutexLock lock(FLock);
    const bool removed = FLive.erase(pvSession) > 0;
    FCount.store(FLive.size(), std::memory_order_relaxed);
    if (FLive.empty()) FEmptied.NotifyAll();
    return removed;
  }
  // The sessions live now.
  std::vector<std::shared_ptr<Session>> Live() const {
    TMutexLock lock(FLock);
    return LiveLocked();
  }
  // Admits no more; the sessions live now, for the caller to close.
  std::vector<std::shared_ptr<Session>> BeginStop() {
    TMutexLock lock(FLock);
    FStopping = true;
    return LiveLocked();
  }
  // Returns once every session has been removed.
  void WaitEmpty() {
    TMutexLock lock(FLock);
    FEmptied.Wait(lock, [this]() REQUIRES(FLock) { return FLive.empty(); });
  }
  // Admits again, for the next start.
  void Reopen() {
    TMutexLock lock(FLock);
    FStopping = false;
  }
  // Without the lock; may lag a concurrent change.
  std::size_t Count() const { return FCount.load(std::memory_order_relaxed); }

 private:
  std::vector<std::shared_ptr<Session>> LiveLocked() const REQUIRES(FLock) {
    std::vector<std::shared_ptr<Session>> live;
    live.reserve(FLive.size());
    for (const auto& [raw, weak] : FLive)
      if (auto session = weak.lock()) live.push_back(std::move(session));
    return live;
  }

  mutable TMutex FLock;
  TCondition FEmptied;
  std::unordered_map<Session*, std::weak_ptr<Session>> FLive GUARDED_BY(FLock);
  bool FStopping GUARDED_BY(FLock) = false;
  std::atomic<std::size_t> FCount{0};
};

}  // namespace picserver
