// Compiled, not run, by the tests of src/common/CMakeLists.txt under Clang: as it stands
// it must compile without a warning, and with each BREAK_* defined the analysis must
// name the broken rule. Proves that the Clang tree really checks the lock rules.
#include <vector>

#include "common/thread_annotations.h"

namespace picserver {
namespace {

class TCounter {
 public:
  void Add(int n) EXCLUDES(FLock) {
    TMutexLock lock(FLock);
    AddLocked(n);
    FReady.NotifyAll();
  }

  int WaitForAny() EXCLUDES(FLock) {
    TMutexLock lock(FLock);
#if defined(BREAK_PREDICATE)
    FReady.Wait(lock, [&] { return FCount > 0; });
#else
    FReady.Wait(lock, [&]() REQUIRES(FLock) { return FCount > 0; });
#endif
    lock.Unlock();
    Idle();
    lock.Lock();
    return FCount;
  }

  bool TryAdd(int n) EXCLUDES(FLock) {
    if (!FLock.TryLock()) return false;
    TMutexLock lock(FLock, kAdoptLock);
    AddLocked(n);
    return true;
  }

  int Peek() const {
#if defined(BREAK_UNGUARDED_READ)
    return FCount;
#else
    TMutexLock lock(FLock);
    return FCount;
#endif
  }

  void Reset() {
#if defined(BREAK_UNGUARDED_WRITE)
    FCount = 0;
#elif defined(BREAK_REQUIRES)
    AddLocked(-1);
#elif defined(BREAK_DOUBLE_LOCK)
    TMutexLock lock(FLock);
    Add(0);
#elif defined(BREAK_USE_AFTER_UNLOCK)
    TMutexLock lock(FLock);
    lock.Unlock();
    FHistory.push_back(FCount);
#else
    TMutexLock lock(FLock);
    FCount = 0;
#endif
  }

 private:
  void AddLocked(int n) REQUIRES(FLock) {
    FCount += n;
    FHistory.push_back(n);
  }
  void Idle() EXCLUDES(FLock) {}

  mutable TMutex FLock;
  TCondition FReady;
  int FCount GUARDED_BY(FLock) = 0;
  std::vector<int> FHistory GUARDED_BY(FLock);
};

TSharedMutex gTableLock;
int gTable GUARDED_BY(gTableLock) = 0;

int ReadTable() {
  TSharedLock lock(gTableLock);
  return gTable;
}

void WriteTable(int value) {
#if defined(BREAK_SHARED_WRITE)
  TSharedLock lock(gTableLock);
#else
  TExclusiveLock lock(gTableLock);
#endif
  gTable = value;
}

TRole gLoop;
void OnLoop() REQUIRES(gLoop) {}

void LoopHandler() {
  gLoop.Assume();
  OnLoop();
}

void OtherThread() {
#if defined(BREAK_ROLE)
  OnLoop();
#endif
}

}  // namespace

// Uses everything, so that nothing above is an unused function.
int ThreadAnnotationsCheck() {
  TCounter counter;
  counter.Add(1);
  counter.TryAdd(1);
  counter.Reset();
  WriteTable(counter.Peek() + counter.WaitForAny());
  LoopHandler();
  OtherThread();
  return ReadTable();
}

}  // namespace picserver
