#include "maintenance/bill_digests.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/paths.h"

namespace picserver {

struct TBillDigests::Impl {
  enum class TState : unsigned char { Queued, Taken, Done };

  struct TResult {
    TFileDigest Digest;
    std::exception_ptr Error;
  };

  // Constant after construction.
  std::string FBillDir;
  std::int64_t FMaxFileSize = 0;
  std::vector<std::string> FPictures;
  std::unordered_map<std::string, std::size_t> FIndex;

  // Slot i is written by the one thread that took i, before its state becomes Done.
  std::vector<TResult> FResults;
  std::mutex FLock;
  std::condition_variable FReady;
  std::vector<TState> FStates;  // guarded by FLock
  bool FCancelled = false;      // guarded by FLock

  // Takes picture i unless another thread has, or the bill was given up.
  bool Take(std::size_t i) {
    std::lock_guard lock(FLock);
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
    std::lock_guard lock(FLock);
    FStates[i] = TState::Done;
    FReady.notify_all();
  }
};

struct TDigestPool::Impl {
  using TJob = std::pair<std::shared_ptr<TBillDigests::Impl>, std::size_t>;

  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TJob> FJobs;  // guarded by FLock
  bool FStopping = false;  // guarded by FLock
  std::vector<std::thread> FThreads;

  void Work() {
    for (;;) {
      TJob job;
      {
        std::unique_lock lock(FLock);
        FWake.wait(lock, [&] { return FStopping || !FJobs.empty(); });
        if (FStopping) return;
        job = std::move(FJobs.front());
        FJobs.pop_front();
      }
      if (job.first->Take(job.second)) job.first->Hash(job.second);
    }
  }

  // False when there is no thread to run them: the caller hashes its pictures itself.
  bool Post(const std::shared_ptr<TBillDigests::Impl>& bill) {
    if (FThreads.empty()) return false;
    {
      std::lock_guard lock(FLock);
      for (std::size_t i = 0; i < bill->FPictures.size(); ++i) FJobs.emplace_back(bill, i);
    }
    FWake.notify_all();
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
    std::lock_guard lock(FImpl->FLock);
    FImpl->FStopping = true;
  }
  FImpl->FWake.notify_all();
  for (std::thread& thread : FImpl->FThreads) thread.join();
}

TBillDigests::TBillDigests(std::string billDir, std::int64_t maxFileSize, TDigestPool* pool)
    : FImpl(std::make_shared<Impl>()) {
  Impl& d = *FImpl;
  d.FBillDir = std::move(billDir);
  d.FMaxFileSize = maxFileSize;
  CollectFiles(d.FBillDir, ".jpg", d.FPictures);
  for (std::size_t i = 0; i < d.FPictures.size(); ++i) d.FIndex.emplace(d.FPictures[i], i);
  d.FResults.resize(d.FPictures.size());
  d.FStates.assign(d.FPictures.size(), Impl::TState::Queued);
  if (d.FPictures.empty()) return;
  if (!pool) {
    FOwnPool = std::make_unique<TDigestPool>(std::min<std::size_t>(4, d.FPictures.size()));
    pool = FOwnPool.get();
  }
  pool->FImpl->Post(FImpl);
}

TBillDigests::~TBillDigests() {
  {
    std::lock_guard lock(FImpl->FLock);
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
    std::unique_lock lock(d.FLock);
    d.FReady.wait(lock, [&] { return d.FStates[index] == Impl::TState::Done; });
  }
  if (d.FResults[index].Error) std::rethrow_exception(d.FResults[index].Error);
  return d.FResults[index].Digest;
}

}  // namespace picserver
