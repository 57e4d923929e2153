/*
 * Holds the process's one flush observer behind a mutex.
 */
#include <memory>
#include <mutex>

#include "platform/file_sync.h"
#include "platform/flush_observer.h"

namespace picserver {

namespace {

std::mutex GObserverLock;
std::shared_ptr<const TFlushObserver> GObserver;  // guarded by GObserverLock

}  // namespace

void AnnounceFlush(TFlushKind kind, const std::filesystem::path& name) {
  std::shared_ptr<const TFlushObserver> observer;
  {
    std::lock_guard lock(GObserverLock);
    // Only the pointer is copied under the lock. The call runs outside it, so an observer may
    // flush or install another without deadlock, and the copy keeps it alive meanwhile.
    observer = GObserver;
  }
  if (observer) (*observer)(kind, name);
}

void SetFlushObserver(TFlushObserver observer) {
  auto installed = observer ? std::make_shared<const TFlushObserver>(std::move(observer)) : nullptr;
  std::lock_guard lock(GObserverLock);
  GObserver = std::move(installed);
}

}  // namespace picserver
