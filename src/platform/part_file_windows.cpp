/*
 * Keeps a partly written file open under a lock and writes it at given offsets, using Win32 calls
 * behind a C runtime descriptor. OpenLocked must succeed before the writing methods are used; it
 * records the identity and size of the file it locked. StillAt compares that identity with what
 * the name denotes now, while Truncate and WriteAt keep the recorded size in step with the file.
 * Failures pass through Generic, so callers compare them with std::errc values.
 */
#include <fcntl.h>

#include <utility>

#include "platform/file_lock.h"
#include "platform/file_sync.h"
#include "platform/part_file.h"
#include "platform/windows_handle.h"

namespace picserver {

namespace {

// The header promises errno numbers: Windows' codes as the generic conditions libstdc++
// maps them onto, the rest as an I/O error.
std::error_code Generic(std::error_code error) {
  const std::error_condition condition = error.default_error_condition();
  // An error already in the generic category comes out unchanged, so codes from helpers may pass
  // through here too.
  if (condition.category() == std::generic_category()) return {condition.value(), std::generic_category()};
  return std::make_error_code(std::errc::io_error);
}

std::error_code LastError() { return Generic(LastWindowsError()); }

}  // namespace

TPartFile::TPartFile(TPartFile&& other) noexcept
    : FHandle(std::exchange(other.FHandle, -1)), FIdentity(other.FIdentity) {}

TPartFile& TPartFile::operator=(TPartFile&& other) noexcept {
  // Without this check a self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    Close();
    FHandle = std::exchange(other.FHandle, -1);
    FIdentity = other.FIdentity;
  }
  return *this;
}

void TPartFile::Close() {
  if (FHandle >= 0) ::_close(FHandle);
  FHandle = -1;
  FIdentity = {};
}

TPartFile::TOpen TPartFile::OpenLocked(const std::filesystem::path& path, bool create, std::error_code& error) {
  Close();
  error.clear();
  // Each round opens, locks and then checks the name; a round is repeated only when the name came
  // to denote another file in between.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Every share mode: the lock, not the open, keeps other writers off, and the part is
    // renamed to its final name while a later block may have it open.
    TOwnedHandle handle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                      create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return TOpen::Missing;
      error = LastError();
      return TOpen::Failed;
    }
    TFileIdentity opened;
    if (!IdentityOfHandle(handle.Get(), opened)) {
      error = LastError();
      return TOpen::Failed;
    }
    const int descriptor = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle.Get()), _O_RDWR | _O_BINARY);
    if (descriptor < 0) {
      // The C runtime reports this failure in errno, not through GetLastError, so LastError would
      // give an unrelated code.
      error = std::make_error_code(std::errc::too_many_files_open);
      return TOpen::Failed;
    }
    // The descriptor owns the handle from here on, and closing it closes both; a second owner
    // would close the handle twice.
    handle.Release();
    FHandle = descriptor;
    try {
      if (!TryLockWholeFile(descriptor)) {
        Close();
        return TOpen::Busy;
      }
    } catch (const std::system_error& e) {
      Close();
      error = Generic(e.code());
      return TOpen::Failed;
    }
    // The part may have been renamed or removed between the open and the lock. The lock would then
    // guard a file that no longer has this name, so it is given up and the name opened again.
    const auto named = FileIdentityOf(path);
    if (named && named->Device == opened.Device && named->Inode == opened.Inode) {
      FIdentity = opened;
      FIdentity.ModifiedNanoseconds = 0;
      return TOpen::Locked;
    }
    Close();
  }
  return TOpen::Busy;
}

bool TPartFile::StillAt(const std::filesystem::path& path) {
  if (FHandle < 0) return false;
  const auto named = FileIdentityOf(path);
  if (!named || named->Device != FIdentity.Device || named->Inode != FIdentity.Inode) return false;
  // A successful check also takes over the size found at the name.
  FIdentity.Size = named->Size;
  return true;
}

std::error_code TPartFile::Truncate() {
  if (FIdentity.Size == 0) return {};
  FILE_END_OF_FILE_INFO end{};
  if (!::SetFileInformationByHandle(HandleOfDescriptor(FHandle), FileEndOfFileInfo, &end, sizeof end))
    return LastError();
  FIdentity.Size = 0;
  return {};
}

std::error_code TPartFile::WriteAt(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  const HANDLE handle = HandleOfDescriptor(FHandle);
  while (!bytes.empty()) {
    OVERLAPPED position{};
    // The offset is split into 32-bit halves: 5 GiB becomes OffsetHigh 1 and Offset 1073741824.
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    // WriteFile takes a 32-bit count, and a span of exactly 4 GiB would be cast to 0; 1 GiB pieces
    // stay well within it.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), chunk, &written, &position)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL)
        return std::make_error_code(std::errc::no_space_on_device);
      return LastError();
    }
    // A success that wrote nothing would make this loop run forever.
    if (written == 0) return std::make_error_code(std::errc::no_space_on_device);
    bytes = bytes.subspan(written);
    offset += written;
    // Updated after each piece, so bytes written before a later failure are counted. A write
    // inside the file leaves the size alone: 3 bytes at 1 end at 4, below a size of 7.
    if (static_cast<std::int64_t>(offset) > FIdentity.Size) FIdentity.Size = static_cast<std::int64_t>(offset);
  }
  return {};
}

std::error_code TPartFile::FlushData(const std::filesystem::path& name) const {
  if (const auto error = FlushFileData(FHandle, name)) return Generic(error);
  return {};
}

std::error_code MovePartInPlace(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
  if (replace) {
    if (!RenameReplacing(from, to)) return LastError();
    return {};
  }
  // Without MOVEFILE_REPLACE_EXISTING the rename itself refuses a file at to.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  const DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return std::make_error_code(std::errc::file_exists);
  return LastError();
}

}  // namespace picserver
