/*
 * Finds processes through /proc and receives stop signals by waiting for them instead of in a
 * handler. TStopSignals blocks the signals when constructed, so they stay pending until Wait takes
 * them. ReExecuteProgram relies on the same blocking: a signal that arrives during the restart is
 * still pending in the new image.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <utility>

#include "common/text.h"

namespace picserver {

std::string LocalHostName() {
  char name[256] = {};
  // One byte less than the buffer is offered, so a name that was cut short still ends in a zero.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}
namespace {

std::string ReadLink(const std::string& link) {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink cuts a long target without saying so; a completely filled buffer is therefore treated
  // as unreadable.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

bool ParsePid(const char* name, std::uint32_t& oPid) {
  const char* end = name + std::strlen(name);
  if (name == end) return false;
  // The whole name must be a number that fits: "self" and "12ab" are refused. oPid may have been
  // changed even then, so use it only after true.
  auto [ptr, ec] = std::from_chars(name, end, oPid);
  return ec == std::errc() && ptr == end;
}

// The constructor and Wait must build the same set, since a signal that is waited for but not
// blocked could still end the process.
sigset_t StopSet(bool aReload) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (aReload) sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

std::string GetProcessImagePath(std::uint32_t pid) { return ReadLink("/proc/" + std::to_string(pid) + "/exe"); }

std::filesystem::path OwnExecutablePath() { return std::filesystem::path(ReadLink("/proc/self/exe")); }

bool FindOtherInstance(const std::string& exePath, std::uint32_t& ioProcessId) {
  const std::string wanted = UpperAscii(exePath);
  DIR* dir = ::opendir("/proc");
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    std::uint32_t pid = 0;
    if (!ParsePid(entry->d_name, pid) || pid == ioProcessId) continue;
    std::string path = GetProcessImagePath(pid);
    if (!path.empty() && UpperAscii(path) == wanted) {
      ioProcessId = pid;
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool TerminateProcessById(std::uint32_t pid) {
  // kill with pid 0 would signal the caller's whole process group.
  if (pid == 0) return false;
  return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

void ReExecuteProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      std::string& oError, int keep) {
  // Asio and SQLite open descriptors without close-on-exec; marking every one here keeps
  // a listener of the old image from holding the port in the new one.
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    // The listing's own descriptor shows up in the directory too; closedir closes it below.
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      std::uint32_t fd = 0;
      if (!ParsePid(entry->d_name, fd) || fd <= 2 || static_cast<int>(fd) == own || static_cast<int>(fd) == keep)
        continue;
      int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
      if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
  }
  std::string programText = program.string();
  std::vector<char*> argv;
  argv.push_back(programText.data());
  // execv wants writable strings. The copies must stay alive and unmoved until the call, as argv
  // points into them.
  std::vector<std::string> copies(arguments);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The signal mask and pending signals survive exec: a stop request that arrives during
  // the restart waits for the new image's own TStopSignals instead of killing it early.
  ::execv(programText.c_str(), argv.data());
  oError = std::strerror(errno);
}

TStopSignals::TStopSignals(bool aReload) : FReload(aReload) {
  sigset_t set = StopSet(FReload);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TStopSignals::~TStopSignals() = default;

bool TStopSignals::Wait(std::chrono::milliseconds timeout) {
  sigset_t set = StopSet(FReload);
  if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
  timespec limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // 1500 ms becomes 1 s and 500,000,000 ns; the nanoseconds must stay below one second.
  limit.tv_nsec = static_cast<long>((timeout.count() % 1000) * 1'000'000);
  for (;;) {
    int sig = ::sigtimedwait(&set, nullptr, &limit);
    // A reload ends the wait early with false; the flag tells it from a timeout.
    if (sig == SIGHUP) {
      FReloadRequested = true;
      return false;
    }
    if (sig > 0) return true;
    if (errno == EINTR) continue;
    return false;
  }
}

// Reading clears the flag, so several reload requests between two calls count as one.
bool TStopSignals::TakeReload() { return std::exchange(FReloadRequested, false); }

// Sent to the process, not the calling thread as raise() would do, so a Wait in another thread can
// take it.
void TStopSignals::Raise() { ::kill(::getpid(), SIGTERM); }

}  // namespace picserver
