#pragma once
// Processes: the running processes' executable paths, ending another process, the
// stop signals of a server process and re-executing the program in place.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace picserver {

// The full path of process pid's executable; empty when it cannot be read (the process
// is gone or belongs to another user). Any thread may call it.
std::string GetProcessImagePath(std::uint32_t pid);

// The calling process's own executable as an absolute path; empty when unreadable.
std::filesystem::path OwnExecutablePath();

// This machine's host name (the node's default name in a cluster); "localhost" when the
// system gives none.
std::string LocalHostName();

// Looks for a running process other than ioProcessId whose executable path equals
// exePath without regard to ASCII case. Found: its id goes into ioProcessId and the
// result is true; otherwise ioProcessId is unchanged.
bool FindOtherInstance(const std::string& exePath, std::uint32_t& ioProcessId);

// Asks process pid to end (on Linux SIGTERM, after which picserverd stops with exit
// code 0). Does not wait; false when the request could not be delivered.
bool TerminateProcessById(std::uint32_t pid);

// Replaces the calling process by program with arguments (arguments[0] is the first
// argument). Every descriptor beyond standard input, output and error is closed in the
// new image, so listeners and files of the old one are not inherited, except keep
// (-1: none); the signal mask and pending signals are kept. Returns only when the exec
// failed, with errno's text in oError.
void ReExecuteProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      std::string& oError, int keep = -1);

// The stop requests of a server process (SIGTERM and SIGINT on Linux). Construct it on
// the main thread before any other thread starts, so that every thread inherits the
// blocked signals and only Wait receives them.
class TStopSignals {
 public:
  // aReload: SIGHUP, too, is received by Wait, as a reload request instead of an end.
  explicit TStopSignals(bool aReload = false);
  ~TStopSignals();
  // True when a stop request arrived within timeout; false when the time ran out or a
  // reload request came (TakeReload then says so).
  bool Wait(std::chrono::milliseconds timeout);
  // Whether a reload request came since the last call.
  bool TakeReload();
  // Delivers a stop request to the own process; any thread.
  static void Raise();

  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

 private:
  bool FReload = false;
  bool FReloadRequested = false;
};

}  // namespace picserver
