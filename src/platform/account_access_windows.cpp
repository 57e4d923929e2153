#include "platform/account_access.h"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include "common/paths.h"
#include "platform/windows_handle.h"

namespace picserver {

namespace fs = std::filesystem;

namespace {

std::string Utf8(const wchar_t* wide) { return Utf8FromPath(fs::path(wide)); }

std::optional<std::string> NameOfSid(PSID sid) {
  wchar_t name[256] = {}, domain[256] = {};
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) return std::nullopt;
  return Utf8(name);
}

// 0 or the Windows error of a write test of one path under the process's own token:
// the system's access check over the path's security descriptor, and the read-only
// attribute of a file, without opening anything for writing.
DWORD WriteTest(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
  const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!directory && (attributes & FILE_ATTRIBUTE_READONLY) != 0) return ERROR_ACCESS_DENIED;
  const SECURITY_INFORMATION wanted =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD size = 0;
  ::GetFileSecurityW(path.c_str(), wanted, nullptr, 0, &size);
  if (size == 0) return ::GetLastError();
  std::vector<char> descriptor(size);
  if (!::GetFileSecurityW(path.c_str(), wanted, descriptor.data(), size, &size)) return ::GetLastError();
  HANDLE process = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process)) return ::GetLastError();
  TOwnedHandle processToken(process);
  HANDLE impersonation = nullptr;
  if (!::DuplicateToken(processToken.Get(), SecurityImpersonation, &impersonation)) return ::GetLastError();
  TOwnedHandle token(impersonation);
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  DWORD access =
      directory ? (FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | FILE_TRAVERSE) : FILE_GENERIC_WRITE;
  ::MapGenericMask(&access, &mapping);
  PRIVILEGE_SET privileges{};
  DWORD privilegesSize = sizeof privileges, granted = 0;
  BOOL allowed = FALSE;
  if (!::AccessCheck(descriptor.data(), token.Get(), access, &mapping, &privileges, &privilegesSize, &granted,
                     &allowed))
    return ::GetLastError();
  return allowed ? 0 : ERROR_ACCESS_DENIED;
}

}  // namespace

// Windows accounts have no numeric ids here; Uid and Gid stay 0 and the name decides.
TAccount CurrentAccount() {
  wchar_t name[257] = {};
  DWORD size = 257;
  if (!::GetUserNameW(name, &size)) return TAccount{"(unknown)"};
  return TAccount{Utf8(name)};
}

bool RunsAsSuperUser() {
  HANDLE process = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &process)) return false;
  TOwnedHandle token(process);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return ::GetTokenInformation(token.Get(), TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated != 0;
}

std::optional<TAccount> FindAccount(const std::string& name) {
  const std::wstring wide = PathFromUtf8(name).wstring();
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use;
  ::LookupAccountNameW(nullptr, wide.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0) return std::nullopt;
  std::vector<char> sid(sidSize);
  std::wstring domain(domainSize, L'\0');
  if (!::LookupAccountNameW(nullptr, wide.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use))
    return std::nullopt;
  return TAccount{name};
}

std::optional<TAccount> OwnerOf(const fs::path& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS)
    return std::nullopt;
  std::optional<TAccount> account;
  if (auto name = NameOfSid(owner)) account = TAccount{*name};
  ::LocalFree(descriptor);
  return account;
}

std::vector<std::string> WriteAccessErrors(const TAccount& account, const std::vector<fs::path>& paths) {
  if (account.Name != CurrentAccount().Name)
    return {"cannot test for the account " + account.Name + " from another account on Windows; run the check as " +
            account.Name};
  std::vector<std::string> errors;
  for (const fs::path& path : paths) {
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    if (const DWORD error = WriteTest(path); error != 0)
      errors.push_back(Utf8FromPath(path) + ": " + std::system_category().message(static_cast<int>(error)));
  }
  return errors;
}

}  // namespace picserver
