#pragma once
// The logic workers of the upload server: a fixed set of threads that run tasks in
// the order they were scheduled.
//
// Handing a task to a sleeping thread costs a wake-up, which on a busy or virtual
// machine is tens of microseconds, once per request. So a worker that runs out of work
// first spins for a short while before it sleeps, and at most kMaxSpinners do so at
// once; a task scheduled meanwhile is taken without any wake-up.
//
// A task that must wait for long on something other than work (its turn at a long
// hashing job) says so with a TLongWait: while it waits, one more thread takes the
// queue's tasks, so that the wait holds up no other connection. The extra threads end
// once the waits that called them have.

#include <atomic>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"

namespace picserver {

class TLogicPool {
 public:
  static constexpr int kMaxSpinners = 2;
  static constexpr int kSpinMicroseconds = 100;
  static constexpr int kReservedWorkers = 2;

  explicit TLogicPool(int pvThreads);
  // Join.
  ~TLogicPool();

  // Any thread. The task must not throw.
  void Schedule(std::function<void()> pvTask);
  // Runs what is scheduled, then ends the threads. Tasks scheduled by running tasks
  // still run. Call once, from the owner.
  void Join();

  int ThreadCount() const { return FThreadCount; }

  // A running task that would rather wait a little for more work of its own (the next
  // request of its connection) than end asks here first. False while tasks are queued,
  // or when all but kReservedWorkers threads already wait so: those stay free for work
  // that others schedule. Each true is paired with one EndLinger.
  bool TryBeginLinger();
  void EndLinger() { --FLingering; }

  // Held by a running task while it waits for long, on the thread that runs it: a pool
  // thread gets a stand-in for that long (up to kMostStandIns at once); any other thread
  // nothing.
  class TLongWait {
   public:
    TLongWait();
    ~TLongWait();
    TLongWait(const TLongWait&) = delete;
    TLongWait& operator=(const TLongWait&) = delete;

   private:
    TLogicPool* FPool;
  };
  static constexpr int kMostStandIns = 256;

  TLogicPool(const TLogicPool&) = delete;
  TLogicPool& operator=(const TLogicPool&) = delete;

 private:
  void Run();
  // A stand-in's loop: tasks until the waits that called it are over.
  void RunStandIn();
  bool SpinForWork();
  void BeginLongWait();
  void EndLongWait();

  std::atomic<int> FQueued{0};
  std::atomic<int> FSpinning{0};
  std::atomic<int> FLingering{0};

  TMutex FLock;
  TCondition FWake;
  std::deque<std::function<void()>> FTasks GUARDED_BY(FLock);
  int FSleeping GUARDED_BY(FLock) = 0;
  bool FStopping GUARDED_BY(FLock) = false;
  int FLongWaits GUARDED_BY(FLock) = 0;
  int FStandIns GUARDED_BY(FLock) = 0;                            // running stand-ins
  std::vector<std::thread> FStandInThreads GUARDED_BY(FLock);     // joined at Join
  std::vector<std::thread::id> FEndedStandIns GUARDED_BY(FLock);  // to be joined

  const int FThreadCount;
  std::vector<std::thread> FThreads;  // owner only
};

}  // namespace picserver
