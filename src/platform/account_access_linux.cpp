#include "platform/account_access.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace picserver {

namespace fs = std::filesystem;

namespace {

std::optional<TAccount> FromPasswd(const passwd* entry) {
  if (!entry) return std::nullopt;
  return TAccount{entry->pw_name, static_cast<unsigned>(entry->pw_uid), static_cast<unsigned>(entry->pw_gid)};
}

std::optional<TAccount> ByUid(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
  return FromPasswd(found);
}

// 0 or the errno of a write test of one path under the current identity.
int WriteTest(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  const int mode = S_ISDIR(info.st_mode) ? (W_OK | X_OK) : W_OK;
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? 0 : errno;
}

}  // namespace

TAccount CurrentAccount() {
  if (auto account = ByUid(::geteuid())) return *account;
  return TAccount{std::to_string(::geteuid()), static_cast<unsigned>(::geteuid()), static_cast<unsigned>(::getegid())};
}

bool RunsAsSuperUser() { return ::geteuid() == 0; }

std::optional<TAccount> FindAccount(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
  return FromPasswd(found);
}

std::optional<TAccount> OwnerOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  if (auto account = ByUid(info.st_uid)) return account;
  return TAccount{std::to_string(info.st_uid), static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_gid)};
}

std::vector<std::string> WriteAccessErrors(const TAccount& account, const std::vector<fs::path>& paths) {
  std::vector<fs::path> present;
  for (const fs::path& path : paths) {
    std::error_code ec;
    if (fs::exists(path, ec)) present.push_back(path);
  }
  std::vector<int> results(present.size(), 0);
  if (account.Uid == ::geteuid()) {
    for (std::size_t i = 0; i < present.size(); ++i) results[i] = WriteTest(present[i]);
  } else {
    if (::geteuid() != 0)
      return {"cannot test for the account " + account.Name + " without root; run the check as root or as " +
              account.Name};
    // Everything the child needs is made before the fork: after it, only calls that are
    // safe in a child of a threaded process.
    int groupCount = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(groupCount));
    if (::getgrouplist(account.Name.c_str(), account.Gid, groups.data(), &groupCount) < 0) {
      groups.resize(static_cast<std::size_t>(groupCount));
      ::getgrouplist(account.Name.c_str(), account.Gid, groups.data(), &groupCount);
    }
    groups.resize(static_cast<std::size_t>(std::max(groupCount, 0)));
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return {std::string("cannot test: ") + std::strerror(errno)};
    const pid_t child = ::fork();
    if (child < 0) {
      ::close(pipeEnds[0]);
      ::close(pipeEnds[1]);
      return {std::string("cannot test: ") + std::strerror(errno)};
    }
    if (child == 0) {
      ::close(pipeEnds[0]);
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(account.Gid) != 0 || ::setuid(account.Uid) != 0)
        ::_exit(2);
      for (std::size_t i = 0; i < present.size(); ++i) {
        const int result = WriteTest(present[i]);
        if (::write(pipeEnds[1], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(pipeEnds[1]);
    std::size_t got = 0;
    while (got < results.size()) {
      const ssize_t n = ::read(pipeEnds[0], &results[got], sizeof(int));
      if (n == static_cast<ssize_t>(sizeof(int))) {
        ++got;
      } else if (!(n < 0 && errno == EINTR)) {
        break;
      }
    }
    ::close(pipeEnds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (got != results.size()) return {"cannot test for the account " + account.Name + ": the test process failed"};
  }
  std::vector<std::string> errors;
  for (std::size_t i = 0; i < present.size(); ++i)
    if (results[i] != 0) errors.push_back(present[i].string() + ": " + std::strerror(results[i]));
  return errors;
}

}  // namespace picserver
