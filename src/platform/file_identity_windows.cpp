#include "platform/file_identity.h"

#include "platform/windows_handle.h"

namespace picserver {

std::optional<TFileIdentity> FileIdentityOf(const std::filesystem::path& name) {
  // The name itself, not what a link points to; no access right is needed for the index.
  TOwnedHandle handle(::CreateFileW(name.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return std::nullopt;
  TFileIdentity identity;
  if (!IdentityOfHandle(handle.Get(), identity)) return std::nullopt;
  if (::GetFileType(handle.Get()) != FILE_TYPE_DISK) identity.Size = identity.ModifiedNanoseconds = 0;
  return identity;
}

}  // namespace picserver
