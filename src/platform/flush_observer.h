#pragma once
// Private to the flush piece (file_sync_*.cpp): tells the observer of file_sync.h about a
// flush that succeeded, on the flushing thread.

#include <filesystem>

#include "platform/file_sync.h"

namespace picserver {

void AnnounceFlush(TFlushKind kind, const std::filesystem::path& name);

}  // namespace picserver
