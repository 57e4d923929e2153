#pragma once
// Whether a name still denotes the same file: a rename over the name, or a write into
// the file, changes its identity; a rename of the file itself elsewhere does not.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace picserver {

struct TFileIdentity {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  std::int64_t Size = 0;
  std::int64_t ModifiedNanoseconds = 0;
  bool operator==(const TFileIdentity&) const = default;
};

// The identity of what the name denotes itself (links are not followed); nothing when
// there is nothing at the name or it cannot be read. Size and time count for regular
// files and links only (reading a pipe changes its time). Any thread may call it.
std::optional<TFileIdentity> FileIdentityOf(const std::filesystem::path& name);

}  // namespace picserver
