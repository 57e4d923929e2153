#include "common/storage_dir.h"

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
}  // namespace

std::string StorageDirSnapshot() {
  std::lock_guard lock(Mutex());
  return Value();
}

void PublishStorageDir(std::string dir) {
  std::lock_guard lock(Mutex());
  Value() = std::move(dir);
}

}  // namespace picserver
