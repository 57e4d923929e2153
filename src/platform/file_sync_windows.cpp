
#include "platform/file_sync.h"
#include "platform/flush_observer.h"
#include "platform/private_file.h"
#include "platform/windows_handle.h"

namespace picserver {

namespace fs = std::filesystem;

namespace {

std::error_code FlushHandle(HANDLE handle, TFlushKind kind, const fs::path& name) {
  if (!::FlushFileBuffers(handle)) return LastWindowsError();
  AnnounceFlush(kind, name);
  return {};
}

// Opens name for a flush, which needs write access. A directory that another thread is
// making or removing is held for that moment without sharing writes (Wine's
// CreateDirectoryW and RemoveDirectoryW do so), and an open then fails with a sharing
// violation that is gone a moment later: the open is tried again for a while (200 ms at
// most) before the violation is reported.
TOwnedHandle OpenForFlush(const fs::path& name, DWORD access, DWORD flags) {
  for (int attempt = 0;; ++attempt) {
    TOwnedHandle handle(::CreateFileW(name.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
    if (handle || ::GetLastError() != ERROR_SHARING_VIOLATION || attempt == 200) return handle;
    ::Sleep(1);
  }
}

}  // namespace

std::error_code FlushFileData(int descriptor, const fs::path& name) {
  const HANDLE handle = HandleOfDescriptor(descriptor);
  if (handle == INVALID_HANDLE_VALUE) return std::make_error_code(std::errc::bad_file_descriptor);
  return FlushHandle(handle, TFlushKind::FileData, name);
}

std::error_code FlushFileData(const fs::path& file) {
  // FlushFileBuffers needs write access.
  TOwnedHandle handle = OpenForFlush(file, GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL);
  if (!handle) return LastWindowsError();
  return FlushHandle(handle.Get(), TFlushKind::FileData, file);
}

std::error_code FlushDirectory(const fs::path& directory) {
  // NTFS flushes a directory's entries through a handle to it opened for writing; file
  // systems that cannot (FAT, some redirectors) say so, and the renames of this layer
  // are written through (MOVEFILE_WRITE_THROUGH) anyway.
  TOwnedHandle handle = OpenForFlush(directory, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_BACKUP_SEMANTICS);
  if (!handle) return LastWindowsError();
  if (!::FlushFileBuffers(handle.Get())) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_INVALID_FUNCTION && error != ERROR_ACCESS_DENIED && error != ERROR_NOT_SUPPORTED)
      return {static_cast<int>(error), std::system_category()};
  }
  AnnounceFlush(TFlushKind::Directory, directory);
  return {};
}

// ownerOnly: the temporary is made with an access list of its own (private_file.h),
// not the one its directory hands down, which the rename keeps.
std::error_code ReplaceFileDurably(const fs::path& file, std::string_view content, bool ownerOnly) {
  fs::path temporary = file;
  temporary += ".tmp";
  const auto fail = [&](std::error_code ec) {
    ::DeleteFileW(temporary.c_str());
    return ec;
  };
  {
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    if (ownerOnly) {
      security.lpSecurityDescriptor = NewOwnerOnlySecurityDescriptor();
      if (!security.lpSecurityDescriptor) return LastWindowsError();
      // A file that is there already keeps its own access list: a temporary left behind
      // by a crash goes first.
      ::DeleteFileW(temporary.c_str());
    }
    TOwnedHandle handle(::CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                      ownerOnly ? &security : nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    const std::error_code created = handle ? std::error_code() : LastWindowsError();
    if (security.lpSecurityDescriptor) ::LocalFree(security.lpSecurityDescriptor);
    if (created) return created;
    while (!content.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
      DWORD written = 0;
      if (!::WriteFile(handle.Get(), content.data(), chunk, &written, nullptr)) return fail(LastWindowsError());
      content.remove_prefix(written);
    }
    if (const auto ec = FlushHandle(handle.Get(), TFlushKind::FileData, temporary)) return fail(ec);
  }
  if (!RenameReplacing(temporary, file)) return fail(LastWindowsError());
  fs::path directory = file.parent_path();
  if (directory.empty()) directory = ".";
  return FlushDirectory(directory);
}

}  // namespace picserver
