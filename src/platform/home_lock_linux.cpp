#include "platform/home_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace picserver {
namespace fs = std::filesystem;

namespace {

// Names the descriptor a re-executing process hands to its new image.
constexpr const char* kHandOverVariable = "PICSERVER_HOME_LOCK_FD";

std::system_error SystemError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// The descriptor handed over by the previous image of this process, when it is the
// lock file of this home; the variable is consumed either way, so children of ours
// never see it.
int AdoptHandedOver(const fs::path& file) {
  const char* text = std::getenv(kHandOverVariable);
  if (!text) return -1;
  std::string value(text);
  ::unsetenv(kHandOverVariable);
  int fd = -1;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), fd);
  if (ec != std::errc() || end != value.data() + value.size() || fd <= 2) return -1;
  struct stat held {
  }, named{};
  if (::fstat(fd, &held) != 0 || ::stat(file.c_str(), &named) != 0) return -1;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return -1;
  // Our own open file description: the lock is ours already, this only confirms it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

void WritePid(int fd) {
  std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0) return;
  // The pid only informs a refused starter; a failed write changes nothing else.
  [[maybe_unused]] auto written = ::pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

std::optional<THomeLock> THomeLock::Acquire(const fs::path& home) {
  const fs::path file = home / kFileName;
  int fd = AdoptHandedOver(file);
  if (fd < 0) {
    // Close-on-exec: nothing we start may keep the home locked after we are gone.
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw SystemError("cannot open " + file.string());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return std::nullopt;
      errno = error;
      throw SystemError("cannot lock " + file.string());
    }
  }
  WritePid(fd);
  return THomeLock(fd);
}

std::optional<std::uint32_t> THomeLock::HolderPid(const fs::path& home) {
  std::ifstream in(home / kFileName);
  std::uint32_t pid = 0;
  if (in >> pid && pid != 0) return pid;
  return std::nullopt;
}

int THomeLock::PrepareReExecute() {
  if (FFd < 0) return -1;
  ::fcntl(FFd, F_SETFD, 0);
  ::setenv(kHandOverVariable, std::to_string(FFd).c_str(), 1);
  return FFd;
}

void THomeLock::UndoReExecute() {
  if (FFd < 0) return;
  ::fcntl(FFd, F_SETFD, FD_CLOEXEC);
  ::unsetenv(kHandOverVariable);
}

THomeLock::THomeLock(THomeLock&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}

THomeLock& THomeLock::operator=(THomeLock&& other) noexcept {
  if (this != &other) {
    if (FFd >= 0) ::close(FFd);
    FFd = std::exchange(other.FFd, -1);
  }
  return *this;
}

THomeLock::~THomeLock() {
  if (FFd >= 0) ::close(FFd);
}

}  // namespace picserver
