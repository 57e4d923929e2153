/*
 * Keeps one scanner and one cleaner run behind two independent slots, each with its own mutex, so
 * work on one never blocks the other. The scanner slot is taken while its pointer is set; the
 * cleaner slot is taken while an atomic flag is up, since its thread object outlives the run until
 * someone joins it. Destruction empties both slots before the shared state goes.
 */
#include <atomic>
#include <thread>

#include "common/logger.h"
#include "common/thread_annotations.h"
#include "maintenance/maintenance.h"

namespace picserver {

TMaintenanceCounters& MaintenanceCounters() {
  static TMaintenanceCounters counters;
  return counters;
}

struct TMaintenanceTasks::Impl {
  TTaskMessageSink FSend;
  TMaintenanceOptions FOptions;

  TMutex FScannerLock;
  std::unique_ptr<TScanFile> FScanner GUARDED_BY(FScannerLock);

  TMutex FCleanerLock;
  std::thread FCleaner GUARDED_BY(FCleanerLock);
  // Lowered by the cleaner's thread without FCleanerLock, so a join made under that lock cannot
  // deadlock with it.
  std::atomic<bool> FCleanerRunning{false};
};

TMaintenanceTasks::TMaintenanceTasks(TTaskMessageSink send, TMaintenanceOptions options)
    : FImpl(std::make_unique<Impl>()) {
  FImpl->FSend = std::move(send);
  FImpl->FOptions = options;
}

TMaintenanceTasks::~TMaintenanceTasks() {
  StopScanner();
  // The cleaner's thread holds a raw pointer to Impl, so it must be joined before FImpl is
  // destroyed.
  WaitCleaner();
}

bool TMaintenanceTasks::StartScanner(std::string storageDir, std::chrono::milliseconds interval) {
  TMutexLock lock(FImpl->FScannerLock);
  if (FImpl->FScanner) {
    logMessage("扫描任务已在运行,忽略本次启动:" + FImpl->FScanner->BaseDir());
    return false;
  }
  auto scanner = std::make_unique<TScanFile>(std::move(storageDir), interval, FImpl->FOptions);
  scanner->Start();
  FImpl->FScanner = std::move(scanner);
  return true;
}

void TMaintenanceTasks::StopScanner() {
  std::unique_ptr<TScanFile> scanner;
  {
    TMutexLock lock(FImpl->FScannerLock);
    // Leaves the slot null, so a second concurrent call has nothing to destroy and returns at
    // once.
    scanner = std::move(FImpl->FScanner);
  }
  // Destroying it waits for a pass in progress, outside the lock so that the state can
  // still be asked meanwhile.
  scanner.reset();
}

bool TMaintenanceTasks::ScannerRunning() const {
  TMutexLock lock(FImpl->FScannerLock);
  return FImpl->FScanner != nullptr;
}

bool TMaintenanceTasks::StartCleaner(std::string basePath, int expireDays) {
  TMutexLock lock(FImpl->FCleanerLock);
  if (FImpl->FCleanerRunning) {
    logMessage("过期文件处理正在进行,忽略本次启动");
    return false;
  }
  // The previous run has ended (its flag is down): its thread only needs joining.
  if (FImpl->FCleaner.joinable()) FImpl->FCleaner.join();
  // Raised before the thread exists: set afterwards, it could overwrite the false of a very short
  // run and block every later start.
  FImpl->FCleanerRunning = true;
  try {
    FImpl->FCleaner = std::thread([impl = FImpl.get(), basePath = std::move(basePath), expireDays] {
      HandleExpiredFiles(basePath, expireDays, impl->FSend, impl->FOptions.ContentGone, impl->FOptions.TrashDays);
      impl->FCleanerRunning = false;
    });
  } catch (const std::system_error& e) {
    FImpl->FCleanerRunning = false;
    logMessage(std::string("过期文件处理无法启动:") + e.what());
    return false;
  }
  return true;
}

bool TMaintenanceTasks::CleanerRunning() const { return FImpl->FCleanerRunning; }

void TMaintenanceTasks::WaitCleaner() {
  TMutexLock lock(FImpl->FCleanerLock);
  if (FImpl->FCleaner.joinable()) FImpl->FCleaner.join();
}

}  // namespace picserver
