/*
 * Keeps one directory text for the whole process behind a mutex, with an atomic counter beside it,
 * and builds error texts that name files relative to that directory. A publication replaces the
 * text and then raises the counter. Readers copy the text under the lock, or compare the counter
 * without taking it.
 */
#include "common/storage_dir.h"

#include "common/thread_annotations.h"

#include <atomic>

#include "common/paths.h"

namespace picserver {
namespace {
struct TPublished {
  TMutex Lock;
  std::string Dir GUARDED_BY(Lock);
};
TPublished& Published() {
  static TPublished published;
  return published;
}
std::atomic<std::uint64_t> gGeneration{0};
}  // namespace

std::string StorageDirSnapshot() {
  TPublished& published = Published();
  TMutexLock lock(published.Lock);
  return published.Dir;
}

void PublishStorageDir(std::string dir) {
  TPublished& published = Published();
  TMutexLock lock(published.Lock);
  published.Dir = std::move(dir);
  // Raised once the new text is in place, so a reader that sees the new number and then takes a
  // snapshot gets this text or a later one.
  gGeneration.fetch_add(1, std::memory_order_release);
}

std::uint64_t StorageDirGeneration() { return gGeneration.load(std::memory_order_acquire); }

std::string ClientFileName(const std::filesystem::path& file) {
  return RelativeWireName(PathFromUtf8(StorageDirSnapshot()), file);
}

std::string FileErrorText(std::string_view what, const std::filesystem::path& file, std::string_view reason) {
  return NamedFileErrorText(what, ClientFileName(file), reason);
}

std::string NamedFileErrorText(std::string_view what, std::string_view clientName, std::string_view reason) {
  std::string text;
  text.reserve(what.size() + clientName.size() + reason.size() + 4);
  text.append(what).append(" \"").append(clientName).append("\". ").append(reason);
  return text;
}

}  // namespace picserver
