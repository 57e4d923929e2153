// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>

#include <fcntl.h>

#include <array>
#include <utility>

#include "platform/read_only_file.h"
#include "platform/windows_handle.h"

namespace picserver {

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

bool TReadOnlyFile::Open(const char* path, std::error_code& error) {
  return Open(std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(path))), error);
}

bool TReadOnlyFile::Open(const std::filesystem::path& path, std::error_code& error) {
  Close();
  error.clear();
  // FILE_SHARE_DELETE: the scanner may rename or remove a picture while it is read, as
  // on Linux; the reader keeps what it opened.
  TOwnedHandle handle(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) {
    error = LastWindowsError();
    return false;
  }
  TFileIdentity identity;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.Get(), &info) || !IdentityOfHandle(handle.Get(), identity)) {
    error = LastWindowsError();
    return false;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || ::GetFileType(handle.Get()) != FILE_TYPE_DISK) {
    error = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  const int descriptor = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle.Get()), _O_RDONLY | _O_BINARY);
  if (descriptor < 0) {
    error = std::make_error_code(std::errc::too_many_files_open);
    return false;
  }
  handle.Release();
  FHandle = descriptor;
  FIdentity = identity;
  return true;
}

void TReadOnlyFile::Close() {
  if (FHandle >= 0) ::_close(FHandle);
  FHandle = -1;
}

std::size_t TReadOnlyFile::ReadAt(std::uint64_t offset, char* into, std::size_t count) const {
  const HANDLE handle = HandleOfDescriptor(FHandle);
  std::size_t done = 0;
  while (done < count) {
    const std::uint64_t at = offset + done;
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count - done, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(handle, into + done, chunk, &n, &position)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      throw std::system_error(LastWindowsError(), "read");
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Through a buffer, not TransmitFile: TransmitFile on a socket that Asio has tied to its
// completion port would have to complete through it, while this call must give at once
// what the socket took.
std::size_t TReadOnlyFile::SendTo(int socket, std::uint64_t offset, std::size_t count, std::error_code& error) const {
  error.clear();
  std::array<char, 64 * 1024> buffer;
  const std::size_t read = ReadAt(offset, buffer.data(), std::min(count, buffer.size()));
  if (read == 0) return 0;
  const int sent = ::send(static_cast<SOCKET>(socket), buffer.data(), static_cast<int>(read), 0);
  if (sent >= 0) return static_cast<std::size_t>(sent);
  const int code = ::WSAGetLastError();
  error = code == WSAEWOULDBLOCK ? std::make_error_code(std::errc::operation_would_block)
                                 : std::error_code(code, std::system_category());
  return 0;
}

}  // namespace picserver
