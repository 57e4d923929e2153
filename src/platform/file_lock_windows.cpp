#include "platform/file_lock.h"

#include "platform/windows_handle.h"

namespace picserver {

bool TryLockWholeFile(int descriptor) {
  const HANDLE handle = HandleOfDescriptor(descriptor);
  if (handle == INVALID_HANDLE_VALUE) throw std::system_error(std::make_error_code(std::errc::bad_file_descriptor));
  // Byte-range locks belong to the handle, as open-file-description locks to their open:
  // two opens conflict within one process too. The whole range, however far the file grows.
  OVERLAPPED at{};
  if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at))
    return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
  throw std::system_error(static_cast<int>(error), std::system_category(), "LockFileEx");
}

bool IsFileAtPath(int descriptor, const std::filesystem::path& path) {
  const HANDLE handle = HandleOfDescriptor(descriptor);
  TFileIdentity opened, named;
  if (handle == INVALID_HANDLE_VALUE || !IdentityOfHandle(handle, opened)) return false;
  TOwnedHandle other(
      ::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!other || !IdentityOfHandle(other.Get(), named)) return false;
  return opened.Device == named.Device && opened.Inode == named.Inode;
}

}  // namespace picserver
