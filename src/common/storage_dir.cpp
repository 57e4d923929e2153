#include "common/storage_dir.h"

#include <atomic>
#include <mutex>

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

}  // namespace picserver
