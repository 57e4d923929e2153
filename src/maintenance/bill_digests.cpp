#include "maintenance/bill_digests.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/paths.h"

namespace picserver {

struct TBillDigests::Impl {
  static constexpr std::size_t kHelpers = 4;

  struct TResult {
    TFileDigest Digest;
    std::exception_ptr Error;
  };

  // Constant after construction.
  std::string FBillDir;
  std::int64_t FMaxFileSize = 0;
  std::vector<std::string> FPictures;
  std::unordered_map<std::string, std::size_t> FIndex;

  // Slot i is written by the one helper that took i, before FDone[i] is set.
  std::vector<TResult> FResults;
  std::mutex FLock;
  std::condition_variable FReady;
  std::vector<bool> FDone;  // guarded by FLock
  std::atomic<std::size_t> FNext{0};
  std::atomic<bool> FCancelled{false};
  std::vector<std::jthread> FHelpers;  // last: joined before the state above goes

  void Hash(std::size_t index) {
    try {
      FResults[index].Digest = FileSha1(PathFromUtf8(FPictures[index]), FMaxFileSize);
    } catch (...) {
      FResults[index].Error = std::current_exception();
    }
  }

  void Work() {
    for (std::size_t i = FNext++; i < FPictures.size() && !FCancelled; i = FNext++) {
      Hash(i);
      std::lock_guard lock(FLock);
      FDone[i] = true;
      FReady.notify_all();
    }
  }
};

TBillDigests::TBillDigests(std::string billDir, std::int64_t maxFileSize) : FImpl(std::make_unique<Impl>()) {
  Impl& d = *FImpl;
  d.FBillDir = std::move(billDir);
  d.FMaxFileSize = maxFileSize;
  CollectFiles(d.FBillDir, ".jpg", d.FPictures);
  for (std::size_t i = 0; i < d.FPictures.size(); ++i) d.FIndex.emplace(d.FPictures[i], i);
  d.FResults.resize(d.FPictures.size());
  d.FDone.assign(d.FPictures.size(), false);
  const std::size_t wanted = std::min(Impl::kHelpers, d.FPictures.size());
  for (std::size_t k = 0; k < wanted; ++k) {
    try {
      d.FHelpers.emplace_back([&d] { d.Work(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers; Digest hashes what nobody took
    }
  }
}

TBillDigests::~TBillDigests() {
  FImpl->FCancelled = true;
  FImpl->FHelpers.clear();
}

const std::string& TBillDigests::BillDir() const { return FImpl->FBillDir; }
const std::vector<std::string>& TBillDigests::Pictures() const { return FImpl->FPictures; }

TFileDigest TBillDigests::Digest(const std::string& picture) {
  Impl& d = *FImpl;
  const auto found = d.FIndex.find(picture);
  if (found == d.FIndex.end()) return FileSha1(PathFromUtf8(picture), d.FMaxFileSize);
  const std::size_t index = found->second;
  if (d.FHelpers.empty()) {
    d.Hash(index);
  } else {
    std::unique_lock lock(d.FLock);
    d.FReady.wait(lock, [&] { return bool(d.FDone[index]); });
  }
  if (d.FResults[index].Error) std::rethrow_exception(d.FResults[index].Error);
  return d.FResults[index].Digest;
}

}  // namespace picserver
