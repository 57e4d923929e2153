#pragma once
// Flushing to stable storage: what an acknowledgement or a "filed" report promises must
// survive a power cut, not only a crash of this process. The lowest piece of the
// platform layer, beneath common/, so that the ini writer can use it too; it depends
// on nothing of this project.
//
// Every successful flush is announced to the flush observer, when one is installed, on
// the flushing thread, after the flush and before the caller goes on. Tests install one
// to see which flushes happened before a reply or a log line; nothing else does.

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace picserver {

enum class TFlushKind {
  FileData,   // a file's data and what is needed to read it back (fdatasync)
  Directory,  // a directory's entries: names made, renamed or removed in it (fsync)
};

// Flushes the data of the open file descriptor; name is what the observer is told.
// Returns the system's error, none on success.
std::error_code FlushFileData(int descriptor, const std::filesystem::path& name);

// Opens the file and flushes its data.
std::error_code FlushFileData(const std::filesystem::path& file);

// Opens the directory and flushes its entries. Returns the system's error, none on success.
std::error_code FlushDirectory(const std::filesystem::path& directory);

// Replaces file with content so that a power cut leaves the old file or the new one,
// never a torn or empty one: a temporary beside it (name + ".tmp") written and flushed,
// renamed over file, then the directory flushed. On failure the temporary is removed
// and file is untouched. ownerOnly: the new file may be read and written by its owner
// alone, from its first byte on (a file of secrets); otherwise as the umask allows.
std::error_code ReplaceFileDurably(const std::filesystem::path& file, std::string_view content, bool ownerOnly = false);

using TFlushObserver = std::function<void(TFlushKind kind, const std::filesystem::path& name)>;
// Installs the observer (empty: none). Any thread may call it; a flush running at that
// moment may still reach the previous one.
void SetFlushObserver(TFlushObserver observer);

}  // namespace picserver
