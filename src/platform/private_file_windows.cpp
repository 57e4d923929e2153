#include "platform/private_file.h"
#include "platform/windows_handle.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

namespace picserver {

namespace {

struct TLocalFree {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// The account this process runs as (its token's user), or empty when it cannot be read.
std::vector<unsigned char> ProcessUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  TOwnedHandle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  std::vector<unsigned char> out(::GetLengthSid(sid));
  ::CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
  return out;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != FALSE; }

// What lets someone read or change the content, or give themselves that right.
constexpr ACCESS_MASK kForeignRights = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_READ |
                                       GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED | WRITE_DAC | WRITE_OWNER;

}  // namespace

bool AccessListOpensToOthers(const void* accessList, const void* ownerSid) {
  const auto* dacl = static_cast<const ACL*>(accessList);
  if (!dacl) return true;  // no access list: everyone may do everything
  const PSID owner = const_cast<void*>(ownerSid);
  std::vector<unsigned char> self = ProcessUserSid();
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(const_cast<ACL*>(dacl), i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Denials only take away; entries for the children of a directory do not apply here.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) continue;
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kForeignRights) == 0) continue;
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((owner && ::EqualSid(sid, owner)) || (!self.empty() && ::EqualSid(sid, self.data())) ||
        IsWellKnown(sid, WinLocalSystemSid) || IsWellKnown(sid, WinBuiltinAdministratorsSid))
      continue;
    return true;
  }
  return false;
}

bool OpenToOthers(const std::filesystem::path& file, std::error_code& ec) {
  ec.clear();
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD result =
      ::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &descriptor);
  if (result != ERROR_SUCCESS) {
    ec = {static_cast<int>(result), std::system_category()};
    return false;
  }
  const std::unique_ptr<void, TLocalFree> held(descriptor);
  return AccessListOpensToOthers(dacl, owner);
}

void* NewOwnerOnlySecurityDescriptor() {
  std::vector<unsigned char> self = ProcessUserSid();
  LPWSTR text = nullptr;
  if (self.empty() || !::ConvertSidToStringSidW(self.data(), &text)) return nullptr;
  const std::unique_ptr<void, TLocalFree> heldText(text);
  // Protected (P): nothing handed down from the directory; full access (FA) for this
  // account, SYSTEM (SY) and the Administrators (BA), who may read every file anyway.
  const std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + std::wstring(text) + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return nullptr;
  return descriptor;
}

}  // namespace picserver
