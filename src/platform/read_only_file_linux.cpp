/*
 * Linux half of the descriptor-owning reader: a file is opened and checked once, then read or sent
 * by explicit offsets. A successful open stores the descriptor together with the identity taken
 * from that same descriptor, so the two belong to one file even if the name is replaced meanwhile;
 * a failed open leaves the object closed. Reads and sends leave the descriptor's own position
 * alone, so they may follow in any order.
 */
#include "platform/read_only_file.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace picserver {

namespace {

// As FileIdentityOf gives it for a regular file at its name.
TFileIdentity IdentityOf(const struct stat& status) {
  // Seconds and nanoseconds join into one count of nanoseconds: 5 s and 7 ns give 5000000007.
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::int64_t>(status.st_size),
          static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

std::error_code LastError() { return {errno, std::generic_category()}; }

}  // namespace

TReadOnlyFile::TReadOnlyFile(TReadOnlyFile&& other) noexcept
    : FHandle(std::exchange(other.FHandle, -1)), FIdentity(other.FIdentity) {}

TReadOnlyFile& TReadOnlyFile::operator=(TReadOnlyFile&& other) noexcept {
  if (this != &other) {
    Close();
    FHandle = std::exchange(other.FHandle, -1);
    FIdentity = other.FIdentity;
  }
  return *this;
}

bool TReadOnlyFile::Open(const std::filesystem::path& path, std::error_code& error) {
  return Open(path.c_str(), error);
}

bool TReadOnlyFile::Open(const char* path, std::error_code& error) {
  Close();
  error.clear();
  int handle = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (handle < 0) {
    error = LastError();
    return false;
  }
  struct stat status {};
  if (::fstat(handle, &status) != 0) {
    // Taken before the close below, which may set errno itself.
    error = LastError();
    ::close(handle);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    error = std::make_error_code(std::errc::invalid_argument);
    ::close(handle);
    return false;
  }
  // Stored only after both checks have passed; until here each failing path closes the local
  // handle itself.
  FHandle = handle;
  FIdentity = IdentityOf(status);
  return true;
}

void TReadOnlyFile::Close() {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
}

std::size_t TReadOnlyFile::ReadAt(std::uint64_t offset, char* into, std::size_t count) const {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(FHandle, into + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(LastError(), "read");
    // The end of the file is no error: with 30 bytes left and 100 asked for, the result is 30.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t TReadOnlyFile::SendTo(int socket, std::uint64_t offset, std::size_t count, std::error_code& error) const {
  error.clear();
  while (true) {
    // sendfile advances this local copy, so after a partial send the caller must add the returned
    // count to its offset.
    off_t position = static_cast<off_t>(offset);
    ssize_t n = ::sendfile(socket, FHandle, &position, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    error = (errno == EAGAIN || errno == EWOULDBLOCK) ? std::make_error_code(std::errc::operation_would_block)
                                                      : LastError();
    return 0;
  }
}

}  // namespace picserver
