#include "platform/home_lock.h"

#include <fcntl.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "common/paths.h"
#include "platform/windows_handle.h"

namespace picserver {
namespace fs = std::filesystem;

namespace {

// Names the handle a restarting process hands to its successor.
constexpr const wchar_t* kHandOverVariable = L"PICSERVER_HOME_LOCK_HANDLE";

// The handle handed over by the predecessor, when it is the lock file of this home; the
// variable is consumed either way, so children of ours never see it.
HANDLE AdoptHandedOver(const fs::path& file) {
  wchar_t text[32] = {};
  const DWORD length = ::GetEnvironmentVariableW(kHandOverVariable, text, 32);
  if (length == 0 || length >= 32) return nullptr;
  ::SetEnvironmentVariableW(kHandOverVariable, nullptr);
  wchar_t* end = nullptr;
  const unsigned long long value = std::wcstoull(text, &end, 10);
  if (end == text || *end != L'\0' || value == 0) return nullptr;
  const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
  TFileIdentity held;
  const auto named = FileIdentityOf(file);
  if (!IdentityOfHandle(handle, held) || !named || held.Device != named->Device || held.Inode != named->Inode)
    return nullptr;
  ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
  return handle;
}

void WritePid(HANDLE handle) {
  const std::string text = std::to_string(::GetCurrentProcessId()) + "\n";
  // The pid only informs a refused starter; a failed write changes nothing else.
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle)) return;
  DWORD written = 0;
  ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int DescriptorOf(HANDLE handle) {
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_RDWR);
  if (fd < 0) {
    ::CloseHandle(handle);
    throw std::system_error(std::make_error_code(std::errc::too_many_files_open), "cannot hold the home lock");
  }
  return fd;
}

}  // namespace

std::optional<THomeLock> THomeLock::Acquire(const fs::path& home) {
  const fs::path file = home / kFileName;
  HANDLE handle = AdoptHandedOver(file);
  if (!handle) {
    // The open itself is the lock: no other open may write or delete while it lasts, so
    // a second server's open fails with a sharing violation. Reading stays allowed, for
    // HolderPid. The system closes the handle when its holder dies.
    handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return std::nullopt;
      throw std::system_error(static_cast<int>(error), std::system_category(), "cannot open " + Utf8FromPath(file));
    }
  }
  WritePid(handle);
  return THomeLock(DescriptorOf(handle));
}

std::optional<std::uint32_t> THomeLock::HolderPid(const fs::path& home) {
  std::ifstream in(home / kFileName);
  std::uint32_t pid = 0;
  if (in >> pid && pid != 0) return pid;
  return std::nullopt;
}

int THomeLock::PrepareReExecute() {
  if (FFd < 0) return -1;
  const HANDLE handle = HandleOfDescriptor(FFd);
  ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  ::SetEnvironmentVariableW(kHandOverVariable, std::to_wstring(reinterpret_cast<std::uintptr_t>(handle)).c_str());
  return FFd;
}

void THomeLock::UndoReExecute() {
  if (FFd < 0) return;
  ::SetHandleInformation(HandleOfDescriptor(FFd), HANDLE_FLAG_INHERIT, 0);
  ::SetEnvironmentVariableW(kHandOverVariable, nullptr);
}

THomeLock::THomeLock(THomeLock&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}

THomeLock& THomeLock::operator=(THomeLock&& other) noexcept {
  if (this != &other) {
    if (FFd >= 0) ::_close(FFd);
    FFd = std::exchange(other.FFd, -1);
  }
  return *this;
}

THomeLock::~THomeLock() {
  if (FFd >= 0) ::_close(FFd);
}

}  // namespace picserver
