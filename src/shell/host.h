#pragma once
// The server host: what the control window owns, without any window. It holds the
// catalogue pool, the upload and browsing services, the five saved settings, the
// storage directory, the scanner and cleaner tasks, the daily restart and start-at-logon.
// Both programs drive it: picserverd directly, the desktop program through its window,
// one host call per operator action.
//
// Threads: every operation belongs to one controlling thread (the main thread) unless
// its comment says otherwise. Events are raised on the thread named beside each one.
// Errors: operations that the operator starts raise THostError (or the service's own
// error) with a text fit for the standard error box; nothing else throws.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"
#include "shell/server_config.h"

namespace picserver {

class TCoderTcpServer;
class TOperatorNotifier;

class THostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A time of day as the restart time field holds it.
struct TTimeOfDay {
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  bool operator==(const TTimeOfDay&) const = default;
};

// The saved settings, under their control and property names in "Server.ini".
struct THostSettings {
  std::string StorageDir;     // BasePathEdit.Text, UTF-8, as typed or picked
  bool CleanAtStart = false;  // cbAutoClean.State
  bool AutoRestart = false;   // cbAutoRestart.Checked
  int ExpireDays = 180;       // seExpireDays.Value, 0 to 180
  TTimeOfDay RestartTime;     // teAutoRestart.EditValue; never set counts as 00:00
  bool operator==(const THostSettings&) const = default;
};

// Local wall-clock now as an OLE date (common/ole_date.h).
using THostClock = std::function<double()>;

// Replaces the running program by program started with arguments (arguments[0] is the
// first argument, not the program name). Returns only when the launch failed.
using TReExecute = std::function<void(const std::filesystem::path& program, const std::vector<std::string>& arguments)>;

struct THostEvents {
  // A task message (number, text), on the task's own thread, after the host has logged
  // it (number 0 only; other numbers are not logged).
  std::function<void(int number, const std::string& text)> TaskMessage;
  // The restart check found the daily restart due, on the controlling thread, before
  // RestartCheck returns. The desktop closes its window and then calls Restart.
  std::function<void()> RestartDue;
};

struct THostOptions {
  // Holds System.ini, Server.ini, firstrun and the default storage directory; made the
  // current directory by the host. Empty: the program directory.
  std::filesystem::path Home;
  // The running executable (re-executed by the restart, named by start-at-logon).
  // Empty: the calling process's own executable.
  std::filesystem::path Executable;
  // The arguments after "-d" that a restart passes again.
  std::vector<std::string> RestartArguments;
  // Made current just before a restart re-executes, so that relative names among the
  // arguments mean what they meant at the first start. Empty: Home stays current.
  std::filesystem::path RestartDirectory;
  // Whether Server.ini is written (the desktop program); picserverd never writes it.
  bool SavesSettings = true;
  // picserverd.ini's [Server] settings, loaded by the program (LoadServerConfig) and
  // overridden by its options; the host hands each value to the subsystem it concerns.
  TServerConfig Config;
  // Interval of the scanner's passes.
  std::chrono::milliseconds ScanInterval{10'000};
  // Replaceable for tests; empty members take the real clock and the real exec.
  THostClock Clock;
  TReExecute ReExecute;
  // Receives the catalogue's operator messages; empty: they are logged.
  std::shared_ptr<TOperatorNotifier> Notifier;
  // The constructor raises THostError, naming backend, server and database, when the
  // catalogue cannot be reached or its tables are missing after the schema step
  // (picserverd with [Server] RequireCatalogueAtStart); otherwise the host starts with a
  // dead catalogue and reconnects later.
  bool RequireCatalogue = false;
};

// What a look at the catalogue found (catalogue/db_pool.h has the same fields).
struct THostCatalogueStatus {
  bool Ready = false;
  std::string Backend, Server, Database, Error;
};
// "backend postgresql, server 127.0.0.1:5432, database picdb"
std::string DescribeCatalogue(const THostCatalogueStatus& status);

class TServerHost {
 public:
  // Makes Home current; sets up and opens the catalogue pool (5 ready connections, no
  // bound, 30 idle minutes) and installs it; restores the settings from Server.ini (a
  // missing file or key keeps the default), computes the next restart time once, gives
  // a blank storage directory the default and makes the "server_photo" marker. Starts
  // no service. Raises when the pool cannot be opened; nothing is left installed then.
  explicit TServerHost(THostOptions options, THostEvents events = {});
  // Stops the scanner (finishing a pass in progress), waits for a cleaner run, stops both
  // services and destroys the pool. Saves nothing.
  ~TServerHost();

  const std::filesystem::path& Home() const;
  const std::filesystem::path& Executable() const;
  const TServerConfig& Config() const;
  // Home + "ServerPhoto/".
  std::string DefaultStorageDir() const;

  // --- services ---------------------------------------------------------------
  // portText must be a decimal integer from 0 to 65535 (0: a free port, for tests).
  // Raise THostError when the text is not a port or the service cannot listen; the
  // service then stays stopped. Starting an active service raises too.
  void StartUploadService(std::string_view portText);
  void StopUploadService();
  bool UploadActive() const;
  // The port the upload service listens on (the last one after a stop; 0 before any).
  std::uint16_t UploadPort() const;
  void StartBrowseService(std::string_view portText);
  void StopBrowseService();
  bool BrowseActive() const;
  std::uint16_t BrowsePort() const;
  // SIGHUP: reads [Tls] of picserverd.ini and its files again for new TLS connections;
  // files that cannot be used are logged and the ones in force stay. The port stays.
  void ReloadTls();
  // SIGHUP: access.ini (a file that cannot be used is logged and the rights in force
  // stay), then ReloadTls.
  void Reload();
  // The upload server with its statistics block, for the monitor panel; owned by the host.
  TCoderTcpServer& UploadServer();

  // Any thread: borrows a catalogue connection and checks that it can serve.
  THostCatalogueStatus CheckCatalogue();

  // --- settings ---------------------------------------------------------------
  const THostSettings& Settings() const;
  // Replaces all five; the restart time is computed again when it changed, or when
  // AutoRestart was switched on. ExpireDays is clamped to 0..180.
  void SetSettings(const THostSettings& settings);
  void SetStorageDirText(std::string text);  // as typed; no separator is added
  void SetCleanAtStart(bool on);
  void SetExpireDays(int days);  // clamped to 0..180
  // Switching on computes the next restart time at once from the restart time.
  void SetAutoRestart(bool on);
  // The change notification of the time field: computes the next restart time.
  void SetRestartTime(TTimeOfDay time);
  // Rewrites Server.ini whole; false when it cannot be written. Does nothing (true)
  // when the host does not save settings.
  bool SaveSettings();
  // Reads Server.ini again into the settings (missing file or key: defaults).
  void RestoreSettings();

  // --- storage directory ------------------------------------------------------
  // The operator picked a folder (chosen) or cancelled (empty optional): a chosen folder
  // gets a trailing separator unless it has one; then the settings are saved, the
  // directory published and "存储目录:" logged. Returns the storage directory text.
  std::string PickStorageDir(const std::optional<std::string>& chosen);
  // The window became visible: publishes the storage directory and logs "存储目录:".
  void WindowShown();
  // Publishes the storage directory without logging.
  void PublishStorageDir();

  // --- background tasks -------------------------------------------------------
  // btnHide: publishes the storage directory, then starts the scanner over it when the
  // "firstrun" marker exists. Returns whether a scanner was started.
  bool HideAndStartScanner();
  // The first tick after start-up: HideAndStartScanner, then a cleaner run when
  // CleanAtStart is set.
  void StartBackgroundTasks();
  // At most one scanner: a start while one runs is ignored with a log line (false).
  bool StartScanner();
  // Terminates the scanner, waiting for a pass in progress to finish.
  void StopScanner();
  bool ScannerRunning() const;
  // One cleaner run with the current ExpireDays and storage directory text; a start
  // while a run goes on is ignored with a log line (false).
  bool StartCleaner();
  bool CleanerRunning() const;
  // Any thread: writes a number-0 message to the log, drops others, raises TaskMessage.
  void TaskMessage(int number, const std::string& text);

  // --- daily restart ----------------------------------------------------------
  // The planned restart as an OLE date; 0 until first computed.
  double NextRestartTime() const;
  // The 10-second tick: when AutoRestart is on and now is later than the planned time,
  // raises RestartDue and returns true.
  bool RestartCheck();
  // For the restart: saves the settings (when the host saves them), terminates the
  // scanner, stops both services, then re-executes the program with "-d" and the
  // restart arguments. Returns only when the re-execution did not happen (a
  // replaced action returned, or exec failed); the caller then ends the program.
  void Restart();
  // For an ordinary exit: saves the settings (when the host saves them), terminates the
  // scanner and stops both services.
  void Shutdown();

  // --- start-at-logon ---------------------------------------------------------
  // On: writes the entry for "图片服务器" with the executable's absolute path; any error
  // is ignored. Off: removes it; an error raises THostError.
  void RunOnStartup(bool on);
  // Whether the entry exists; false on any error.
  bool IsRunOnStartup() const;

  // --- log page ---------------------------------------------------------------
  void AddLogAppender(std::shared_ptr<TLogAppender> appender);
  void RemoveLogAppender(const std::shared_ptr<TLogAppender>& appender);

  TServerHost(const TServerHost&) = delete;
  TServerHost& operator=(const TServerHost&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

// Why files cannot be made in dir (a trial file is written, synced and removed); empty
// when they can. Any thread.
std::string StorageWriteError(const std::filesystem::path& dir);

// "下次重启时间为:" and the time: the date alone when the time is exactly midnight.
std::string FormatRestartTimeLine(double nextRestart);
// The planned restart for a restart time of day seen at now (both OLE dates): today at
// that time, or tomorrow when now is already later.
double ComputeNextRestartTime(double now, TTimeOfDay time);

}  // namespace picserver
