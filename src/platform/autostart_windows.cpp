#include "platform/autostart.h"

#include <stdexcept>
#include <string>

#include "common/paths.h"
#include "platform/windows_handle.h"

namespace picserver {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring Wide(std::string_view utf8) { return PathFromUtf8(std::string(utf8)).wstring(); }

std::runtime_error RegistryError(const std::string& what, LONG code) {
  return std::runtime_error("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run: " + what + ": " +
                            std::system_category().message(static_cast<int>(code)));
}

class TRunKey {
 public:
  explicit TRunKey(REGSAM access) {
    const LONG result = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, access, nullptr, &FKey, nullptr);
    if (result != ERROR_SUCCESS) throw RegistryError("cannot be opened", result);
  }
  ~TRunKey() { ::RegCloseKey(FKey); }
  TRunKey(const TRunKey&) = delete;
  TRunKey& operator=(const TRunKey&) = delete;
  HKEY Get() const { return FKey; }

 private:
  HKEY FKey = nullptr;
};

}  // namespace

// The Run key is no directory; the entries are its values.
std::filesystem::path AutostartDirectory() {
  return std::filesystem::path(L"HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
}

void WriteAutostartEntry(std::string_view name, const std::filesystem::path& program) {
  // Quoted, as the shell splits an unquoted value at its first blank.
  const std::wstring value = L"\"" + std::filesystem::absolute(program).wstring() + L"\"";
  TRunKey key(KEY_SET_VALUE);
  const LONG result =
      ::RegSetValueExW(key.Get(), Wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (result != ERROR_SUCCESS) throw RegistryError(std::string(name) + " cannot be written", result);
}

void RemoveAutostartEntry(std::string_view name) {
  TRunKey key(KEY_SET_VALUE);
  const LONG result = ::RegDeleteValueW(key.Get(), Wide(name).c_str());
  if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND)
    throw RegistryError(std::string(name) + " cannot be removed", result);
}

bool AutostartEntryExists(std::string_view name) noexcept {
  try {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    const LONG result = ::RegQueryValueExW(key, Wide(name).c_str(), nullptr, nullptr, nullptr, nullptr);
    ::RegCloseKey(key);
    return result == ERROR_SUCCESS;
  } catch (...) {
    return false;
  }
}

}  // namespace picserver
