// The scanner's thread: wait one interval, run a pass, repeat. A stop request ends the
// wait within 20 ms; a pass in progress is never cut short, so Stop waits for it.

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

#include "catalogue/catalogue.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/thread_annotations.h"
#include "maintenance/bill_digests.h"
#include "maintenance/maintenance.h"
#include "maintenance/scan_steps.h"

namespace picserver {

namespace {

namespace fs = std::filesystem;

// Files one bill while this node holds the bill's lock in the catalogue, so that the
// nodes sharing a catalogue and a storage tree never file one bill at the same time. The
// lock is named by the bill's path below the storage directory in the wire form
// (S01-U07\A-K123), the same on every node whatever each one mounts the tree as. A
// bill locked elsewhere is left for a later pass. The lock goes with the bill into the
// batch, which releases it once the bill is filed. True when the lock lives in a
// catalogue that nodes share.
bool FileBillOnce(TFilingBatch& batch, const std::string& baseDir, const std::string& billDir, TBillDigests* ahead) {
  const fs::path relative = PathFromUtf8(billDir).lexically_relative(PathFromUtf8(baseDir));
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(Utf8FromPath(part));
  // In the filing lines' form (S01-U07\A-K123), so that one grep finds a bill in all of them.
  const std::string rel = RelativeWireName(PathFromUtf8(baseDir), PathFromUtf8(billDir));
  std::string wire = WireDirFromParts(parts);
  if (!wire.empty()) wire.pop_back();
  TBillClaim claim;
  claim.Lock = std::make_unique<TCatalogueLock>("bill:" + wire);
  if (claim.Lock->State() == TCatalogueLock::TState::Busy) {
    batch.Log("单子正由其他节点处理,本次跳过:" + rel);
    return true;
  }
  if (!claim.Lock->Held()) {
    batch.Log("单子加锁失败,本次跳过:" + rel);
    return false;
  }
  // With several nodes, the log of each shows when it held which bill: a filing of
  // pictures between two lines. A bill with none (parts still arriving) is handled
  // without them, or every pass would log it.
  const bool shared = claim.Lock->Shared();
  if (shared) {
    // Another node may have filed the bill between this pass's listing and the lock.
    std::error_code ec;
    if (!fs::is_directory(PathFromUtf8(billDir), ec)) return true;
    std::vector<std::string> pictures;
    CollectFiles(billDir, ".jpg", pictures);
    if (!pictures.empty()) {
      claim.Opening = "开始处理单子:" + rel;
      claim.Closing = "结束处理单子:" + rel;
    }
  }
  batch.Add(billDir, ahead, std::move(claim));
  return shared;
}

}  // namespace

struct TScanFile::Impl {
  // Constant after construction.
  std::string FBaseDir;
  std::chrono::milliseconds FInterval{};
  TMaintenanceOptions FOptions;

  // Set before Start, read by the thread.
  std::function<void()> FPassDoneHook;

  // Held for the whole of a pass: passes never overlap.
  TMutex FPassLock;
  TReportedOnce FReports GUARDED_BY(FPassLock);

  TMutex FStateLock;
  std::jthread FThread GUARDED_BY(FStateLock);

  // An empty setting would otherwise become the file-system root, whose system
  // directories would pass for bills and be moved.
  bool IsScannable() const {
    const std::filesystem::path base = PathFromUtf8(FBaseDir);
    return !Trim(FBaseDir).empty() && base.relative_path() != std::filesystem::path();
  }

  void RunPass() {
    TMutexLock pass(FPassLock);
    if (!IsScannable()) return;
    const TFilingOptions filing{.Sync = FOptions.Sync,
                                .MaxFileSize = FOptions.MaxFileSize,
                                .RowPerBill = FOptions.RowPerBill,
                                .Reports = &FReports,
                                .ContentGone = FOptions.ContentGone,
                                .TrashDays = FOptions.TrashDays};
    const std::string base = TrimTrailingBackslash(FBaseDir);
    const std::vector<std::string> shopUsers = ListSubDirs(base);
    std::size_t shopUsersListed = 0;
    // The pass's bills, each shop-user's listed once the look-ahead reaches it.
    std::vector<std::string> bills;
    const auto listMore = [&] {
      while (shopUsersListed < shopUsers.size()) {
        const std::vector<std::string> more = ListSubDirs(shopUsers[shopUsersListed++]);
        bills.insert(bills.end(), more.begin(), more.end());
        if (!more.empty()) return true;
      }
      return false;
    };
    // The bills ahead are hashed while the batch saves and moves the ones before: about
    // a batch of them, so that the hashing threads never run dry during a batch's filing.
    // Nodes that share the catalogue file each bill alone, and may well file the bills
    // ahead themselves: there (and until the first bill shows which it is), only the
    // next one.
    std::size_t aheadBills = 2;
    constexpr std::size_t kAheadPictures = 2000;
    TDigestPool pool;
    TFilingBatch batch(FBaseDir, filing);
    std::deque<std::unique_ptr<TBillDigests>> ahead;  // bills[next], bills[next + 1], ...
    std::size_t aheadPictures = 0;
    for (std::size_t next = 0;; ++next) {
      while (ahead.size() < aheadBills && aheadPictures < kAheadPictures) {
        const std::size_t k = next + ahead.size();
        if (k >= bills.size() && !listMore()) break;
        ahead.push_back(std::make_unique<TBillDigests>(bills[k], FOptions.MaxFileSize, &pool));
        aheadPictures += ahead.back()->Pictures().size();
      }
      if (ahead.empty()) break;
      const std::unique_ptr<TBillDigests> current = std::move(ahead.front());
      ahead.pop_front();
      aheadPictures -= current->Pictures().size();
      aheadBills = FileBillOnce(batch, FBaseDir, bills[next], current.get()) ? 2 : 64;
    }
    batch.Flush();
    FReports.EndPass();
  }

  static void NotePassDone() {
    auto& counters = MaintenanceCounters();
    ++counters.ScanPasses;
    counters.LastPassEndMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
  }

  // The interval, in short sleeps that look at the stop between them; false once a stop
  // is asked for. A condition variable's wait with the stop token (libstdc++ over
  // MinGW-w64's winpthreads) was seen under Wine to miss the stop's wake-up for good, so
  // that the stop waited out the whole interval (an hour) for the thread.
  bool WaitInterval(const std::stop_token& stop) const {
    constexpr auto kLook = std::chrono::milliseconds(20);
    const auto end = std::chrono::steady_clock::now() + FInterval;
    while (!stop.stop_requested()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, kLook));
    }
    return false;
  }

  void Run(std::stop_token stop) {
    while (WaitInterval(stop)) {
      try {
        RunPass();
      } catch (const std::exception& e) {
        logMessage(std::string("扫描出现异常:") + e.what());
      }
      NotePassDone();
      if (FPassDoneHook) FPassDoneHook();
    }
  }
};

TScanFile::TScanFile(std::string BaseDir, std::chrono::milliseconds interval, TMaintenanceOptions options)
    : FImpl(std::make_unique<Impl>()) {
  FImpl->FBaseDir = BaseDir.empty() ? std::string() : WithTrailingSeparator(BaseDir);
  FImpl->FInterval = interval;
  FImpl->FOptions = options;
}

TScanFile::~TScanFile() { Stop(); }

bool TScanFile::Start() {
  TMutexLock state(FImpl->FStateLock);
  if (FImpl->FThread.joinable()) {
    logMessage("扫描任务已在运行,忽略本次启动:" + FImpl->FBaseDir);
    return false;
  }
  if (!FImpl->IsScannable()) logMessage("存储目录不可扫描:" + FImpl->FBaseDir);
  FImpl->FThread = std::jthread([impl = FImpl.get()](std::stop_token stop) { impl->Run(stop); });
  return true;
}

void TScanFile::Stop() {
  TMutexLock state(FImpl->FStateLock);
  if (!FImpl->FThread.joinable()) return;
  FImpl->FThread.request_stop();
  FImpl->FThread.join();
  FImpl->FThread = std::jthread();
}

bool TScanFile::Running() const {
  TMutexLock state(FImpl->FStateLock);
  return FImpl->FThread.joinable();
}

void TScanFile::SetPassDoneHook(std::function<void()> hook) { FImpl->FPassDoneHook = std::move(hook); }

void TScanFile::ScanPass() { FImpl->RunPass(); }

const std::string& TScanFile::BaseDir() const { return FImpl->FBaseDir; }

}  // namespace picserver
