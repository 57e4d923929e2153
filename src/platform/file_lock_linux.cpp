/*
 * Takes the lock with a non-blocking fcntl call, and compares device and inode numbers to tell
 * whether a path still leads to the open file.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace picserver {

bool TryLockWholeFile(int descriptor) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however far the file grows
  // l_pid must be 0 for open-file-description locks.
  lock.l_pid = 0;
  for (;;) {
    if (::fcntl(descriptor, F_OFD_SETLK, &lock) == 0) return true;
    if (errno == EINTR) continue;
    // POSIX allows either code for a conflicting lock, so both mean refused.
    if (errno == EAGAIN || errno == EACCES) return false;
    throw std::system_error(errno, std::generic_category(), "F_OFD_SETLK");
  }
}

bool IsFileAtPath(int descriptor, const std::filesystem::path& path) {
  struct stat opened {};
  struct stat named {};
  // stat follows links, so a symbolic link to the open file counts as a match.
  if (::fstat(descriptor, &opened) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace picserver
