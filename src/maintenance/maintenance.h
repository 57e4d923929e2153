#pragma once
// Background maintenance: the incoming-file scanner (TScanFile), which records every
// bill directory below the storage directory in the catalogue and files it into
// "uploaded", and the expired-file cleaner (HandleExpiredFiles). TMaintenanceTasks is
// the host's pair of task slots: at most one scanner and one cleaner run at a time.
//
// Both tasks reach the catalogue through TQueryHelp, so a pool must be installed
// (InstallDBPool) before a pass or a run starts.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace picserver {

// A task message: a number and a text, sent from a task's thread to its owner. Called
// on the task's thread, in the order sent; it must not block for long.
using TTaskMessageSink = std::function<void(std::uint16_t number, const std::string& text)>;

// The owner's handling of task messages: number 0 goes to the shared logger at the
// message level with no message type; every other number is dropped.
void LogTaskMessage(std::uint16_t number, const std::string& text);

inline constexpr std::chrono::milliseconds kDefaultScanInterval{10000};

// Told the digest of content whose rows went; must not block for long.
using TContentGone = std::function<void(const std::string& digest)>;

// How the tasks treat the store, fixed at their creation.
struct TMaintenanceOptions {
  // Filing flushes the archive's directories after a bill's renames, before the pass
  // reports the bill filed (the "[Server] Sync" setting). Default on.
  bool Sync = true;
  // Pictures larger than this many bytes are not hashed nor filed: reported once, they
  // stay where they are ("[Server] MaxFileSize"). At most what F_Size holds.
  std::int64_t MaxFileSize = std::int64_t{1} << 30;
  // Filing gives content already catalogued in another bill a row of its own in each
  // bill ("[Server] RowPerBill"). Default off: the row moves to the later bill.
  bool RowPerBill = false;
  // Called with the digest of content that left the store (its rows removed by the
  // cleaner, or by a filing whose picture replaced an archived file of other content),
  // so that what is kept per digest elsewhere goes with it; on the task's thread.
  TContentGone ContentGone = nullptr;
  // An archived picture replaced by a filing is kept in the trash this many days, and
  // the cleaner empties what is older; 0: no trash. "[Server] TrashDays" (default 7) sets it.
  int TrashDays = 0;
};

// Running totals of the maintenance work of this process, for the metrics route; any
// thread reads them, the tasks add to them.
struct TMaintenanceCounters {
  std::atomic<std::uint64_t> ScanPasses{0};     // passes the scanner's thread ended
  std::atomic<std::int64_t> LastPassEndMs{0};   // system clock, ms since 1970; 0: none yet
  std::atomic<std::uint64_t> BillsFiled{0};     // bills catalogued and moved into "uploaded"
  std::atomic<std::uint64_t> PicturesFiled{0};  // pictures catalogued and moved into the archive
  std::atomic<std::uint64_t> FilingErrors{0};   // bills left for the next pass by a failure
  std::atomic<std::uint64_t> CleanerRuns{0};
  std::atomic<std::uint64_t> FilesRemoved{0};  // expired files the cleaner deleted
};
TMaintenanceCounters& MaintenanceCounters();

// The scanner. Owns one thread while started; one pass at a time, each pass starting
// one full interval after the previous one ended (the first one interval after Start).
// The storage directory is fixed at creation. Log lines go to the shared logger. A
// pass hashes pictures on four helper threads of its own, up to 64 bills (2,000
// pictures) ahead of the bill being recorded, and files bills in batches whose rows
// are committed together (see TFilingBatch). With a catalogue that several nodes share
// (PostgreSQL, SQL Server) each bill is filed under a lock in the catalogue named by the
// bill's path below the storage directory; a bill that another node holds is skipped for
// this pass, with a log line. SQLite has no such lock: one node per home. A picture that
// cannot be filed is logged once, not on every pass, while it stays.
class TScanFile {
 public:
  // BaseDir: the storage directory as a native path in UTF-8, with or without a
  // trailing separator. An empty text or a file-system root is never scanned.
  explicit TScanFile(std::string BaseDir, std::chrono::milliseconds interval = kDefaultScanInterval,
                     TMaintenanceOptions options = {});
  // Stops the thread as Stop does.
  ~TScanFile();

  // Starts the thread. False, with a log line, when this scanner already runs; a
  // directory that is never scanned is logged too.
  bool Start();
  // Ends the thread: a pass in progress is finished first, then Stop returns. Idle
  // waits end at once. Callable from any thread except the scanner's own (the hook).
  void Stop();
  bool Running() const;

  // Called on the scanner's thread after every pass of the thread. Set before Start.
  void SetPassDoneHook(std::function<void()> hook);

  // One pass on the caller's thread; waits while the thread runs a pass. For tests and
  // benchmarks; the thread itself runs the same operation.
  void ScanPass();

  // The storage directory with one trailing separator.
  const std::string& BaseDir() const;

  TScanFile(const TScanFile&) = delete;
  TScanFile& operator=(const TScanFile&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

// One cleaner run: deletes the files of the rows older than ExpireDays days from the
// archive below BasePath (the storage directory setting, with or without a trailing
// separator), then their rows as one batch. Progress goes to send as number-0
// messages, in order. Runs on the caller's thread; never throws. The run holds the
// catalogue's cleaner lock: while another node's run holds it, the only message says that
// this run skipped.
// contentGone, when set, is told the digest of every row the run removed. With
// TrashDays, the run then empties the trash of what is older (catalogue/trash.h).
void HandleExpiredFiles(const std::string& BasePath, int ExpireDays, const TTaskMessageSink& send,
                        const TContentGone& contentGone = {}, std::optional<int> TrashDays = std::nullopt);

// The host's task slots. Every operation may be called from any thread. The destructor
// stops the scanner and waits for a cleaner run to end.
class TMaintenanceTasks {
 public:
  explicit TMaintenanceTasks(TTaskMessageSink send = LogTaskMessage, TMaintenanceOptions options = {});
  ~TMaintenanceTasks();

  // Starts a scanner on storageDir. False, with a log line, while one runs.
  bool StartScanner(std::string storageDir, std::chrono::milliseconds interval = kDefaultScanInterval);
  // Waits for a pass in progress; nothing when no scanner runs.
  void StopScanner();
  bool ScannerRunning() const;

  // Starts one cleaner run on a thread of its own; its messages go to the sink given at
  // creation. False, with a log line, while a run is still going.
  bool StartCleaner(std::string basePath, int expireDays);
  bool CleanerRunning() const;
  // Blocks until the current cleaner run (if any) has ended.
  void WaitCleaner();

  TMaintenanceTasks(const TMaintenanceTasks&) = delete;
  TMaintenanceTasks& operator=(const TMaintenanceTasks&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

}  // namespace picserver
