// Placeholder until the scanner and cleaner land: every task does nothing.
#include "maintenance/maintenance.h"

#include "common/logger.h"
#include "common/paths.h"

namespace picserver {

// Only messages numbered 0 reach the log; text sent under any other number is dropped.
void LogTaskMessage(std::uint16_t number, const std::string& text) {
  if (number == 0) logMessage(text);
}

struct TScanFile::Impl {
  std::string BaseDir;
};
// The interval is ignored, as nothing here ever waits; the directory is kept only so that
// BaseDir() can return it.
TScanFile::TScanFile(std::string BaseDir, std::chrono::milliseconds) : FImpl(std::make_unique<Impl>()) {
  FImpl->BaseDir = WithTrailingSeparator(BaseDir);
}
TScanFile::~TScanFile() = default;
// Reports success although no thread starts, so Running() still answers false afterwards.
bool TScanFile::Start() { return true; }
void TScanFile::Stop() {}
bool TScanFile::Running() const { return false; }
// The hook is discarded, so code that waits for it to signal a pass would wait for good.
void TScanFile::SetPassDoneHook(std::function<void()>) {}
void TScanFile::ScanPass() {}
const std::string& TScanFile::BaseDir() const { return FImpl->BaseDir; }

void HandleExpiredFiles(const std::string&, int, const TTaskMessageSink&) {}

struct TMaintenanceTasks::Impl {};
TMaintenanceTasks::TMaintenanceTasks(TTaskMessageSink) : FImpl(std::make_unique<Impl>()) {}
TMaintenanceTasks::~TMaintenanceTasks() = default;
// As with TScanFile::Start, true comes back while ScannerRunning() stays false.
bool TMaintenanceTasks::StartScanner(std::string, std::chrono::milliseconds) { return true; }
void TMaintenanceTasks::StopScanner() {}
bool TMaintenanceTasks::ScannerRunning() const { return false; }
bool TMaintenanceTasks::StartCleaner(std::string, int) { return true; }
bool TMaintenanceTasks::CleanerRunning() const { return false; }
void TMaintenanceTasks::WaitCleaner() {}

}  // namespace picserver
