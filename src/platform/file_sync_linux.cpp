/*
 * Brings file data and directory entries to disk through one retrying helper, which tells the
 * observer after each success. The durable replace builds on both flushes: it writes a temporary,
 * flushes and closes it, renames it over the target and then flushes the directory. Its order of
 * steps is what keeps the promise across a power cut.
 */
#include "platform/file_sync.h"
#include "platform/flush_observer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace picserver {

namespace fs = std::filesystem;

namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

// flush(descriptor), again while a signal interrupts it; then the observer is told.
std::error_code Flush(int (*flush)(int), int descriptor, TFlushKind kind, const fs::path& name) {
  int result;
  do {
    result = flush(descriptor);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return LastError();
  AnnounceFlush(kind, name);
  return {};
}

class TDescriptorCloser {
 public:
  explicit TDescriptorCloser(int descriptor) : FDescriptor(descriptor) {}
  ~TDescriptorCloser() { Close(); }
  // The error of close itself: on some file systems (NFS) it reports a failed write-back.
  std::error_code Close() {
    if (FDescriptor < 0) return {};
    const int result = ::close(FDescriptor);
    // Cleared even when close failed, since Linux has freed the number by then. The destructor
    // after an explicit Close thus does nothing, instead of closing a number another thread may
    // have been given.
    FDescriptor = -1;
    return result == 0 ? std::error_code() : LastError();
  }
  TDescriptorCloser(const TDescriptorCloser&) = delete;
  TDescriptorCloser& operator=(const TDescriptorCloser&) = delete;

 private:
  int FDescriptor;
};

}  // namespace

std::error_code FlushFileData(int descriptor, const fs::path& name) {
  return Flush(::fdatasync, descriptor, TFlushKind::FileData, name);
}

std::error_code FlushFileData(const fs::path& file) {
  const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return LastError();
  TDescriptorCloser closer(descriptor);
  return FlushFileData(descriptor, file);
}

std::error_code FlushDirectory(const fs::path& directory) {
  const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return LastError();
  TDescriptorCloser closer(descriptor);
  return Flush(::fsync, descriptor, TFlushKind::Directory, directory);
}

std::error_code ReplaceFileDurably(const fs::path& file, std::string_view content, bool ownerOnly) {
  fs::path temporary = file;
  // Appended to the whole name, so "a.ini" gives "a.ini.tmp" in the same directory, and the rename
  // stays within one file system.
  temporary += ".tmp";
  // The error comes in by value, taken from errno before unlink can change it.
  const auto fail = [&](std::error_code ec) {
    ::unlink(temporary.c_str());
    return ec;
  };
  // A temporary left behind keeps its own mode when opened again: a secret's is made anew.
  if (ownerOnly) ::unlink(temporary.c_str());
  const int descriptor = ownerOnly ? ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
                                   : ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (descriptor < 0) return LastError();
  TDescriptorCloser closer(descriptor);
  while (!content.empty()) {
    const ssize_t written = ::write(descriptor, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(LastError());
    // A write may take only part: of 10 bytes with 4 taken, the next round starts at the fifth.
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  // Before the rename, or a power cut could leave the final name on data that never reached the
  // disk.
  if (const auto ec = FlushFileData(descriptor, temporary)) return fail(ec);
  // Closed by hand so that a late write error still stops the rename.
  if (const auto ec = closer.Close()) return fail(ec);
  if (::rename(temporary.c_str(), file.c_str()) != 0) return fail(LastError());
  fs::path directory = file.parent_path();
  // A bare file name has an empty parent, which open would refuse.
  if (directory.empty()) directory = ".";
  return FlushDirectory(directory);
}

}  // namespace picserver
