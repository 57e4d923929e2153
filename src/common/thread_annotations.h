#pragma once
// Lock rules the compiler checks: Clang's thread-safety analysis (-Wthread-safety) reads
// these attributes and fails the Clang tree when a guarded member is touched without its
// lock, a lock is taken twice or a function is called without the lock it requires.
// Other compilers see nothing. libstdc++'s std::mutex carries no capability attribute,
// so guarded state is guarded by a TMutex (or TSharedMutex) and locked through the guards
// below; they cost what std::lock_guard and std::unique_lock cost.
//
//   TMutex FLock;
//   int FCount GUARDED_BY(FLock) = 0;
//   void Bump() REQUIRES(FLock);        // the caller holds FLock
//   void Start() EXCLUDES(FLock);       // takes FLock itself
//
// A condition's predicate is a lambda of its own to the analysis: mark it
// `[&]() REQUIRES(FLock) { ... }` so it may read what the lock guards.
// Roles that are not locks (one thread or one strand only) are a TRole: functions that
// only that role may run say REQUIRES(role), and the role's entry points say once, by
// TRole::Assume, that they run in it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define PICSERVER_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define PICSERVER_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) PICSERVER_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY PICSERVER_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) PICSERVER_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) PICSERVER_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) PICSERVER_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PICSERVER_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) PICSERVER_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) PICSERVER_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) PICSERVER_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PICSERVER_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) PICSERVER_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PICSERVER_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) PICSERVER_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PICSERVER_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) PICSERVER_THREAD_ATTRIBUTE(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) PICSERVER_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) PICSERVER_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) PICSERVER_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PICSERVER_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace picserver {

class TMutexLock;

class CAPABILITY("mutex") TMutex {
 public:
  void Lock() ACQUIRE() { FMutex.lock(); }
  void Unlock() RELEASE() { FMutex.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return FMutex.try_lock(); }

 private:
  friend class TMutexLock;
  std::mutex FMutex;
};

class CAPABILITY("shared mutex") TSharedMutex {
 public:
  void Lock() ACQUIRE() { FMutex.lock(); }
  void Unlock() RELEASE() { FMutex.unlock(); }
  void LockShared() ACQUIRE_SHARED() { FMutex.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { FMutex.unlock_shared(); }

 private:
  std::shared_mutex FMutex;
};

// What a TMutexLock's second argument says of a mutex the caller already locked.
struct TAdoptLock {};
inline constexpr TAdoptLock kAdoptLock{};

// Holds a TMutex for its scope; Unlock and Lock let a scope give it up for a while.
// The one lock a TCondition waits with.
class SCOPED_CAPABILITY TMutexLock {
 public:
  explicit TMutexLock(TMutex& pvMutex) ACQUIRE(pvMutex) : FLock(pvMutex.FMutex) {}
  TMutexLock(TMutex& pvMutex, TAdoptLock) REQUIRES(pvMutex) : FLock(pvMutex.FMutex, std::adopt_lock) {}
  ~TMutexLock() RELEASE() = default;
  TMutexLock(const TMutexLock&) = delete;
  TMutexLock& operator=(const TMutexLock&) = delete;

  void Unlock() RELEASE() { FLock.unlock(); }
  void Lock() ACQUIRE() { FLock.lock(); }

 private:
  friend class TCondition;
  std::unique_lock<std::mutex> FLock;
};

class SCOPED_CAPABILITY TExclusiveLock {
 public:
  explicit TExclusiveLock(TSharedMutex& pvMutex) ACQUIRE(pvMutex) : FMutex(pvMutex) { FMutex.Lock(); }
  ~TExclusiveLock() RELEASE() { FMutex.Unlock(); }
  TExclusiveLock(const TExclusiveLock&) = delete;
  TExclusiveLock& operator=(const TExclusiveLock&) = delete;

 private:
  TSharedMutex& FMutex;
};

class SCOPED_CAPABILITY TSharedLock {
 public:
  explicit TSharedLock(TSharedMutex& pvMutex) ACQUIRE_SHARED(pvMutex) : FMutex(pvMutex) { FMutex.LockShared(); }
  ~TSharedLock() RELEASE() { FMutex.UnlockShared(); }
  TSharedLock(const TSharedLock&) = delete;
  TSharedLock& operator=(const TSharedLock&) = delete;

 private:
  TSharedMutex& FMutex;
};

// std::condition_variable over a TMutexLock. The lock is given up while waiting and held
// again on return, which the analysis takes as held throughout.
class TCondition {
 public:
  void NotifyOne() noexcept { FCondition.notify_one(); }
  void NotifyAll() noexcept { FCondition.notify_all(); }

  void Wait(TMutexLock& pvLock) { FCondition.wait(pvLock.FLock); }
  template <class Predicate>
  void Wait(TMutexLock& pvLock, Predicate pvDone) {
    FCondition.wait(pvLock.FLock, std::move(pvDone));
  }
  template <class Rep, class Period>
  std::cv_status WaitFor(TMutexLock& pvLock, const std::chrono::duration<Rep, Period>& pvTime) {
    return FCondition.wait_for(pvLock.FLock, pvTime);
  }
  // False when the time ran out with pvDone still false.
  template <class Rep, class Period, class Predicate>
  bool WaitFor(TMutexLock& pvLock, const std::chrono::duration<Rep, Period>& pvTime, Predicate pvDone) {
    return FCondition.wait_for(pvLock.FLock, pvTime, std::move(pvDone));
  }
  template <class Clock, class Duration>
  std::cv_status WaitUntil(TMutexLock& pvLock, const std::chrono::time_point<Clock, Duration>& pvTime) {
    return FCondition.wait_until(pvLock.FLock, pvTime);
  }
  template <class Clock, class Duration, class Predicate>
  bool WaitUntil(TMutexLock& pvLock, const std::chrono::time_point<Clock, Duration>& pvTime, Predicate pvDone) {
    return FCondition.wait_until(pvLock.FLock, pvTime, std::move(pvDone));
  }

 private:
  std::condition_variable FCondition;
};

// A role that is not a lock: one thread, or one strand of an event loop. Nothing happens
// at run time; the analysis checks that what REQUIRES the role is called only from code
// that runs in it.
class CAPABILITY("role") TRole {
 public:
  // Said once where the role begins (a strand's handler, a thread's body).
  void Assume() const ASSERT_CAPABILITY(this) {}
};

}  // namespace picserver
