#include "common/storage_dir.h"

#include <atomic>
#include <mutex>

#include "common/paths.h"

namespace picserver {
namespace {
std::mutex& Mutex() {
  static std::mutex m;
  return m;
}
std::string& Value() {
  static std::string v;
  return v;
}
std::atomic<std::uint64_t> gGeneration{0};
}  // namespace

std::string StorageDirSnapshot() {
  std::lock_guard lock(Mutex());
  return Value();
}

void PublishStorageDir(std::string dir) {
  std::lock_guard lock(Mutex());
  Value() = std::move(dir);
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
