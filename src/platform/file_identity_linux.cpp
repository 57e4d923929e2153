/*
 * Builds the identity from a single lstat call, so its fields describe one file even if the name
 * is replaced meanwhile.
 */
#include "platform/file_identity.h"

#include <sys/stat.h>

namespace picserver {

std::optional<TFileIdentity> FileIdentityOf(const std::filesystem::path& name) {
  struct stat status {};
  if (::lstat(name.c_str(), &status) != 0) return std::nullopt;
  TFileIdentity identity;
  identity.Device = static_cast<std::uint64_t>(status.st_dev);
  identity.Inode = static_cast<std::uint64_t>(status.st_ino);
  // For other kinds both stay 0, so adding entries to a directory leaves its identity equal.
  if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) {
    identity.Size = static_cast<std::int64_t>(status.st_size);
    identity.ModifiedNanoseconds =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
  }
  return identity;
}

}  // namespace picserver
