#pragma once
// StorageDir: the process-wide storage directory. The host writes it; readers on any
// thread take one snapshot per unit of work and use that copy throughout.

#include <cstdint>
#include <string>

namespace picserver {

// The text as the host published it (UTF-8, normally ending in a separator); empty
// until first published.
std::string StorageDirSnapshot();
void PublishStorageDir(std::string dir);
// Changes with every publication (and only then): a reader that kept something for one
// storage directory checks it still holds without copying the text. Lock-free.
std::uint64_t StorageDirGeneration();

}  // namespace picserver
