#pragma once
// The lock that keeps two servers off one home: a file in the home held with an
// exclusive flock. The kernel drops the lock when its holder dies, so a lock file left
// by a killed server blocks nobody; the file only tells who holds it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace picserver {

class THomeLock {
 public:
  // The lock file's name inside the home.
  static constexpr const char* kFileName = "picserverd.lock";

  // Takes the lock of home (which must exist), or adopts the one a re-executing
  // predecessor handed over (see PrepareReExecute). Holding it, writes the own pid into
  // the file. Returns nothing when another process holds it; HolderPid then names that
  // process when the file says so. Raises std::system_error when the file cannot be
  // opened or locked for another reason.
  static std::optional<THomeLock> Acquire(const std::filesystem::path& home);
  // The pid the lock file of home names, or nothing.
  static std::optional<std::uint32_t> HolderPid(const std::filesystem::path& home);

  // Lets the lock survive an exec of the own process: the descriptor stays open in the
  // new image, which finds it through the environment and adopts it, so no other
  // process can slip in between. Call just before the exec; UndoReExecute when the exec
  // failed. Returns the descriptor the exec must leave open.
  int PrepareReExecute();
  void UndoReExecute();

  THomeLock(THomeLock&& other) noexcept;
  THomeLock& operator=(THomeLock&& other) noexcept;
  THomeLock(const THomeLock&) = delete;
  THomeLock& operator=(const THomeLock&) = delete;
  // Releases the lock; the file stays (removing it would race with a new holder).
  ~THomeLock();

 private:
  explicit THomeLock(int fd) : FFd(fd) {}
  int FFd = -1;
};

}  // namespace picserver
