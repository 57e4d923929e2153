#pragma once
// For tests: who may read a file, given as mode bits. On Linux the bits themselves; on
// Windows an access list of the file's own (nothing handed down from its directory):
// full access for SYSTEM and, with the owner's bits, for this process's account (the
// owner of the files the test makes); read for Everyone with the group's or the others'
// bits, Windows having no group of a file. platform/private_file.h reads that list.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/private_file.h"

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#endif

namespace picserver::testing {

#ifdef _WIN32
// This process's account as SDDL text (S-1-5-...).
inline std::wstring ProcessUserSidText() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  std::wstring out;
  LPWSTR text = nullptr;
  if (size && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    out = text;
    ::LocalFree(text);
  }
  ::CloseHandle(token);
  return out;
}
#endif

inline void SetFileAccess(const std::filesystem::path& file, std::filesystem::perms perms) {
  namespace fs = std::filesystem;
#ifdef _WIN32
  std::wstring sddl = L"D:P(A;;FA;;;SY)";
  if ((perms & fs::perms::owner_all) != fs::perms::none) sddl += L"(A;;FA;;;" + ProcessUserSidText() + L")";
  if ((perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) sddl += L"(A;;FR;;;WD)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(
      ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
  // Made anew with the list: Wine keeps no access list of a file's own, only its mode
  // bits, and a list set on a file that is there takes nothing away from them.
  std::string content;
  {
    std::ifstream in(file, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
  }
  ::DeleteFileW(file.c_str());
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  const HANDLE handle =
      ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ::LocalFree(descriptor);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << file;
  DWORD written = 0;
  const bool wrote = ::WriteFile(handle, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                     written == content.size();
  ::CloseHandle(handle);
  ASSERT_TRUE(wrote) << file;
#else
  fs::permissions(file, perms);
#endif
}

// Whether the file is its owner's alone: on Linux, mode 0600 exactly; on Windows, what
// the server's own check says of its access list.
inline bool OnlyOwnerMayAccess(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
#ifdef _WIN32
  std::error_code ec;
  return !OpenToOthers(file, ec) && !ec;
#else
  return (fs::status(file).permissions() & fs::perms::mask) == (fs::perms::owner_read | fs::perms::owner_write);
#endif
}

}  // namespace picserver::testing
