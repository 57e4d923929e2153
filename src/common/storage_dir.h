#pragma once
// StorageDir: the process-wide storage directory. The host writes it; readers on any
// thread take one snapshot per unit of work and use that copy throughout.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace picserver {

// The text as the host published it (UTF-8, normally ending in a separator); empty
// until first published.
std::string StorageDirSnapshot();
void PublishStorageDir(std::string dir);
// Changes with every publication (and only then): a reader that kept something for one
// storage directory checks it still holds without copying the text. Lock-free.
std::uint64_t StorageDirGeneration();

// A file as a reply names it to a client: below the storage directory (the snapshot), in
// the wire form, so that the client never learns where the store lies on the server.
std::string ClientFileName(const std::filesystem::path& file);
// The text of a file error for a client: what failed, the file in quotes and why, as in
// `Cannot open file "S01-U07\A-K1\1.jpg". No such file or directory`. The second form
// takes a name already fit for the client.
std::string FileErrorText(std::string_view what, const std::filesystem::path& file, std::string_view reason);
std::string NamedFileErrorText(std::string_view what, std::string_view clientName, std::string_view reason);

}  // namespace picserver
