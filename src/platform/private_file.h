#pragma once
// Files that hold secrets (the catalogue's password file, a TLS private key, the
// browsing login's users) are taken only when no one but their owner may read or write
// them. Part of the platform layer's lowest piece (beneath common/, as file_sync.h).

#include <filesystem>
#include <system_error>

namespace picserver {

// Whether anyone but the file's owner has access to it; ec set when it cannot be
// examined. Linux: any of the group's or others' mode bits. Windows: an allowing entry
// of the file's access list that lets anyone but the owner, this process's account,
// SYSTEM and the Administrators read, write or change it (or no access list at all).
bool OpenToOthers(const std::filesystem::path& file, std::error_code& ec);

#ifdef _WIN32
// OpenToOthers' judgement of an access list (an ACL, null for none) of a file owned by
// ownerSid (a SID).
bool AccessListOpensToOthers(const void* accessList, const void* ownerSid);

// For a file of secrets made anew (ReplaceFileDurably's ownerOnly): a security
// descriptor whose protected access list lets in only this process's account, SYSTEM
// and the Administrators. Free it with LocalFree; null when it cannot be made.
void* NewOwnerOnlySecurityDescriptor();
#endif

}  // namespace picserver
