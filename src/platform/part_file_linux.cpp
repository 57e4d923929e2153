/*
 * Opens an upload part, locks it and remembers its device, inode and size, so that later calls can
 * tell whether a name still denotes it. Size is kept in step by looks, writes and truncation,
 * without asking the open file again. Closing drops descriptor, lock and identity together. The
 * final move works on names alone and needs no open part.
 */
#include "platform/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/file_lock.h"
#include "platform/file_sync.h"

namespace picserver {

namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

TFileIdentity IdentityOf(const struct stat& status) {
  TFileIdentity identity;
  identity.Device = static_cast<std::uint64_t>(status.st_dev);
  identity.Inode = static_cast<std::uint64_t>(status.st_ino);
  identity.Size = static_cast<std::int64_t>(status.st_size);
  return identity;
}

}  // namespace

// The source is left at -1, so its destructor does not close the descriptor that moved here.
TPartFile::TPartFile(TPartFile&& other) noexcept
    : FHandle(std::exchange(other.FHandle, -1)), FIdentity(other.FIdentity) {}

TPartFile& TPartFile::operator=(TPartFile&& other) noexcept {
  if (this != &other) {
    Close();
    FHandle = std::exchange(other.FHandle, -1);
    FIdentity = other.FIdentity;
  }
  return *this;
}

void TPartFile::Close() {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
  FIdentity = {};
}

TPartFile::TOpen TPartFile::OpenLocked(const std::filesystem::path& path, bool create, std::error_code& error) {
  Close();
  // Stays clear for Missing and Busy; only Failed sets it.
  error.clear();
  // Each round opens, locks and then compares. Sixteen rounds that all lose to a rename or
  // replacement end as Busy.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int handle = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    if (handle < 0) {
      if (errno == ENOENT) return TOpen::Missing;
      error = LastError();
      return TOpen::Failed;
    }
    FHandle = handle;
    try {
      if (!TryLockWholeFile(handle)) {
        Close();
        return TOpen::Busy;
      }
    } catch (const std::system_error& e) {
      Close();
      error = e.code();
      return TOpen::Failed;
    }
    struct stat opened {};
    struct stat named {};
    if (::fstat(handle, &opened) != 0) {
      // Taken before Close, which may change errno.
      error = LastError();
      Close();
      return TOpen::Failed;
    }
    // The check must follow the lock: a holder may have renamed the part between our open and our
    // lock, and we would then hold a file that is already filed under its final name.
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      FIdentity = IdentityOf(opened);
      return TOpen::Locked;
    }
    Close();
  }
  return TOpen::Busy;
}

// Compares the name with the remembered identity. The open descriptor keeps the inode in use, so a
// new file at the path cannot have the same number.
bool TPartFile::StillAt(const std::filesystem::path& path) {
  struct stat named {};
  if (FHandle < 0 || ::stat(path.c_str(), &named) != 0) return false;
  if (static_cast<std::uint64_t>(named.st_dev) != FIdentity.Device ||
      static_cast<std::uint64_t>(named.st_ino) != FIdentity.Inode)
    return false;
  FIdentity.Size = static_cast<std::int64_t>(named.st_size);
  return true;
}

std::error_code TPartFile::Truncate() {
  if (FIdentity.Size == 0) return {};
  if (::ftruncate(FHandle, 0) != 0) return LastError();
  FIdentity.Size = 0;
  return {};
}

// Goes on after a short write: of 10 bytes at offset 100 with 6 taken, the other 4 go to 106, and
// a Size of 100 grows to 106 and then 110.
std::error_code TPartFile::WriteAt(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(FHandle, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return LastError();
    if (written == 0) return std::make_error_code(std::errc::no_space_on_device);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
    // A write inside the part leaves Size alone; only one past the end raises it.
    if (static_cast<std::int64_t>(offset) > FIdentity.Size) FIdentity.Size = static_cast<std::int64_t>(offset);
  }
  return {};
}

std::error_code TPartFile::FlushData(const std::filesystem::path& name) const { return FlushFileData(FHandle, name); }

std::error_code MovePartInPlace(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
  if (!replace) {
    // Check and rename are one step in the kernel, so a file appearing at the last moment is not
    // overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return LastError();
    // A file system without the flag (some network ones): look first, as near as can be.
    struct stat status {};
    // lstat, so that a symbolic link counts as taken even when its target is gone.
    if (::lstat(to.c_str(), &status) == 0) return std::make_error_code(std::errc::file_exists);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return LastError();
  return {};
}

}  // namespace picserver
