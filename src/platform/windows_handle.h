#pragma once
// Private to the platform layer's Windows files, which alone include <windows.h>: the
// owner of a kernel handle, the last error as an error_code, and a file's identity from
// an open handle.

#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_identity.h"

namespace picserver {

// libstdc++ maps the system category's Windows codes onto std::errc conditions.
inline std::error_code LastWindowsError() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

class TOwnedHandle {
 public:
  TOwnedHandle() = default;
  explicit TOwnedHandle(HANDLE handle) : FHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~TOwnedHandle() { Reset(); }
  TOwnedHandle(TOwnedHandle&& other) noexcept : FHandle(std::exchange(other.FHandle, nullptr)) {}
  TOwnedHandle& operator=(TOwnedHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      FHandle = std::exchange(other.FHandle, nullptr);
    }
    return *this;
  }
  TOwnedHandle(const TOwnedHandle&) = delete;
  TOwnedHandle& operator=(const TOwnedHandle&) = delete;

  explicit operator bool() const { return FHandle != nullptr; }
  HANDLE Get() const { return FHandle; }
  HANDLE Release() { return std::exchange(FHandle, nullptr); }
  void Reset() {
    if (FHandle) ::CloseHandle(FHandle);
    FHandle = nullptr;
  }

 private:
  HANDLE FHandle = nullptr;
};

// Every share mode: the stored files are renamed and removed while others read them, as
// on Linux, where an open never stands in the way of either.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// 100-nanosecond ticks since 1601 as nanoseconds; the epoch does not matter, only change.
inline std::int64_t NanosecondsOf(const FILETIME& time) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<std::int64_t>(ticks) * 100;
}

// The volume and file index of what handle has open (NTFS's inode), its size and time.
inline bool IdentityOfHandle(HANDLE handle, TFileIdentity& oIdentity) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return false;
  oIdentity.Device = info.dwVolumeSerialNumber;
  oIdentity.Inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  oIdentity.Size =
      directory ? 0
                : static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  oIdentity.ModifiedNanoseconds = directory ? 0 : NanosecondsOf(info.ftLastWriteTime);
  return true;
}

// A CRT descriptor (the platform headers pass descriptors) over the handle it wraps.
inline HANDLE HandleOfDescriptor(int descriptor) { return reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor)); }

// Renames from over to, replacing a file there even while others have it open (with
// FILE_SHARE_DELETE), as a rename on Linux does: the POSIX-semantics rename of Windows 10
// 1607 and later on NTFS; elsewhere (FAT, older systems, Wine) MoveFileExW, which refuses
// to replace an open file. Both are written through before they return.
inline bool RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  TOwnedHandle handle(::CreateFileW(from.c_str(), DELETE | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (handle) {
    const std::wstring target = to.wstring();
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    // The flags share their place with ReplaceIfExists, which older headers alone show.
    const DWORD flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    std::memcpy(buffer.data(), &flags, sizeof flags);
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    if (::SetFileInformationByHandle(handle.Get(), kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size())))
      return ::FlushFileBuffers(handle.Get()) || true;
  }
  handle.Reset();
  return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace picserver
