#pragma once
// Whether the account that will run the service may write where the service writes,
// decided by the kernel itself (groups, ACLs, read-only mounts), never by reading the
// permission bits, and without creating or changing anything.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace picserver {

struct TAccount {
  std::string Name;
  unsigned Uid = 0;
  unsigned Gid = 0;
};

// The calling process's own account.
TAccount CurrentAccount();
// Whether the calling process has the system's full rights: root on Linux, an elevated
// administrator on Windows.
bool RunsAsSuperUser();
// The account of that name; nothing when the system has none.
std::optional<TAccount> FindAccount(const std::string& name);
// The account that owns path; nothing when it cannot be read.
std::optional<TAccount> OwnerOf(const std::filesystem::path& path);

// One line per path that account may not write ("PATH: Permission denied"); a directory
// must also be searchable. Paths that do not exist are skipped. For another account than
// the caller's the test runs in a child process that takes the account's identity, which
// needs root; without it the result says so.
std::vector<std::string> WriteAccessErrors(const TAccount& account, const std::vector<std::filesystem::path>& paths);

}  // namespace picserver
