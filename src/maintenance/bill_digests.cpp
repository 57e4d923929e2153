/*
 * Hashes the .jpg files of a bill on helper threads while one caller asks for the digests. The
 * constructor lists the pictures, marks each Queued and posts one job per picture; workers and the
 * caller then compete for them through Take, and the winner runs Hash. Jobs share ownership of the
 * bill's state, so a job left in a shared pool's queue may outlive its TBillDigests and still find
 * valid memory.
 */
#include "maintenance/bill_digests.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/paths.h"
#include "common/thread_annotations.h"

namespace picserver {

struct TBillDigests::Impl {
  enum class TState : unsigned char { Queued, Taken, Done };

  struct TResult {
    TFileDigest Digest;
    // Carries a failure from the hashing thread to Digest, which rethrows it; an exception leaving
    // a worker thread would end the program.
    std::exception_ptr Error;
  };

  // Constant after construction.
  std::string FBillDir;
  std::int64_t FMaxFileSize = 0;
  std::vector<std::string> FPictures;
  std::unordered_map<std::string, std::size_t> FIndex;

  // Slot i is written by the one thread that took i, before its state becomes Done.
  std::vector<TResult> FResults;
  TMutex FLock;
  TCondition FReady;
  std::vector<TState> FStates GUARDED_BY(FLock);
  bool FCancelled GUARDED_BY(FLock) = false;

  // Takes picture i unless another thread has, or the bill was given up.
  bool Take(std::size_t i) {
    TMutexLock lock(FLock);
    if (FCancelled || FStates[i] != TState::Queued) return false;
    FStates[i] = TState::Taken;
    return true;
  }

  void Hash(std::size_t i) {
    try {
      FResults[i].Digest = FileSha1(PathFromUtf8(FPictures[i]), FMaxFileSize);
    } catch (...) {
      FResults[i].Error = std::current_exception();
    }
    // Locked only after the file is read, so that several pictures can be hashed at once.
    TMutexLock lock(FLock);
    FStates[i] = TState::Done;
    FReady.NotifyAll();
  }
};

struct TDigestPool::Impl {
  using TJob = std::pair<std::shared_ptr<TBillDigests::Impl>, std::size_t>;

  TMutex FLock;
  TCondition FWake;
  std::deque<TJob> FJobs GUARDED_BY(FLock);
  bool FStopping GUARDED_BY(FLock) = false;
  std::vector<std::thread> FThreads;

  void Work() {
    for (;;) {
      TJob job;
      {
        TMutexLock lock(FLock);
        FWake.Wait(lock, [&]() REQUIRES(FLock) { return FStopping || !FJobs.empty(); });
        // Tested before the queue is looked at, so stopping drops the jobs still waiting.
        if (FStopping) return;
        job = std::move(FJobs.front());
        FJobs.pop_front();
      }
      // Runs without the pool's lock. Take fails for a picture the caller already hashed and for a
      // cancelled bill, and the job then costs nothing.
      if (job.first->Take(job.second)) job.first->Hash(job.second);
    }
  }

  // False when there is no thread to run them: the caller hashes its pictures itself.
  bool Post(const std::shared_ptr<TBillDigests::Impl>& bill) {
    if (FThreads.empty()) return false;
    {
      TMutexLock lock(FLock);
      for (std::size_t i = 0; i < bill->FPictures.size(); ++i) FJobs.emplace_back(bill, i);
    }
    FWake.NotifyAll();
    return true;
  }
};

TDigestPool::TDigestPool(std::size_t threads) : FImpl(std::make_shared<Impl>()) {
  for (std::size_t k = 0; k < threads; ++k) {
    try {
      FImpl->FThreads.emplace_back([impl = FImpl.get()] { impl->Work(); });
    } catch (const std::system_error&) {
      break;  // fewer threads; with none, each bill hashes on its caller's thread
    }
  }
}

TDigestPool::~TDigestPool() {
  {
    TMutexLock lock(FImpl->FLock);
    FImpl->FStopping = true;
  }
  FImpl->FWake.NotifyAll();
  for (std::thread& thread : FImpl->FThreads) thread.join();
}

TBillDigests::TBillDigests(std::string billDir, std::int64_t maxFileSize, TDigestPool* pool)
    : FImpl(std::make_shared<Impl>()) {
  Impl& d = *FImpl;
  d.FBillDir = std::move(billDir);
  d.FMaxFileSize = maxFileSize;
  CollectFiles(d.FBillDir, ".jpg", d.FPictures);
  // emplace keeps the first index if a path were listed twice.
  for (std::size_t i = 0; i < d.FPictures.size(); ++i) d.FIndex.emplace(d.FPictures[i], i);
  d.FResults.resize(d.FPictures.size());
  {
    TMutexLock lock(d.FLock);
    d.FStates.assign(d.FPictures.size(), Impl::TState::Queued);
  }
  if (d.FPictures.empty()) return;
  if (!pool) {
    // Two pictures get two threads, ten get four.
    FOwnPool = std::make_unique<TDigestPool>(std::min<std::size_t>(4, d.FPictures.size()));
    pool = FOwnPool.get();
  }
  // The result can be ignored: without threads every picture stays Queued, and Digest takes each
  // one itself.
  pool->FImpl->Post(FImpl);
}

TBillDigests::~TBillDigests() {
  {
    // Cancelling matters most with a shared pool, whose queue still holds this bill's jobs; each
    // then fails at Take.
    TMutexLock lock(FImpl->FLock);
    FImpl->FCancelled = true;
  }
  FOwnPool.reset();
}

const std::string& TBillDigests::BillDir() const { return FImpl->FBillDir; }
const std::vector<std::string>& TBillDigests::Pictures() const { return FImpl->FPictures; }

TFileDigest TBillDigests::Digest(const std::string& picture) {
  Impl& d = *FImpl;
  const auto found = d.FIndex.find(picture);
  if (found == d.FIndex.end()) return FileSha1(PathFromUtf8(picture), d.FMaxFileSize);
  const std::size_t index = found->second;
  // Waiting for a helper to reach it would leave this thread idle.
  if (d.Take(index)) {
    d.Hash(index);
  } else {
    TMutexLock lock(d.FLock);
    d.FReady.Wait(lock, [&]() REQUIRES(d.FLock) { return d.FStates[index] == Impl::TState::Done; });
  }
  // Read without the lock: either this thread wrote the result or it has seen Done under the lock,
  // after which the slot no longer changes. A repeated call gets the same answer.
  if (d.FResults[index].Error) std::rethrow_exception(d.FResults[index].Error);
  return d.FResults[index].Digest;
}

}  // namespace picserver
