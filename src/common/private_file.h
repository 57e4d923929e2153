#pragma once
// Files that hold secrets (the catalogue's password file, a TLS private key) are taken
// only when no one but their owner may read or write them.

#include <filesystem>
#include <system_error>

namespace picserver {

// Whether the group or others have any access to file; ec set when it cannot be examined.
bool OpenToOthers(const std::filesystem::path& file, std::error_code& ec);

}  // namespace picserver
