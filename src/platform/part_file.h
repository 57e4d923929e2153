#pragma once
// The part of an upload being written (its final name plus ".temp"): one open of the file
// for reading and writing, under a whole-file lock that belongs to that open
// (platform/file_lock.h), so that two requests, two processes or two nodes over a shared
// tree never write one part at once. A connection keeps its part open from the first
// block of an upload to the last; each block then costs one look at the name (is it
// still this file?) and one positioned write.
//
// Errors are std::error_code values of the generic category (errno numbers), so that
// the texts built from them read the same on every platform.

#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

#include "platform/file_identity.h"

namespace picserver {

// Move-only owner of one open part. Any thread; one at a time.
class TPartFile {
 public:
  enum class TOpen {
    Locked,   // open, locked, and the file the name denotes
    Missing,  // nothing at the name; when creating, its directory is missing
    Busy,     // another open holds the lock
    Failed,   // the error says why
  };

  TPartFile() = default;
  ~TPartFile() { Close(); }
  TPartFile(TPartFile&& other) noexcept;
  TPartFile& operator=(TPartFile&& other) noexcept;
  TPartFile(const TPartFile&) = delete;
  TPartFile& operator=(const TPartFile&) = delete;

  // Opens the part at path (created, empty, when create and nothing is there) and takes
  // its lock without waiting. A part renamed to its final name or replaced between the
  // open and the lock is not the part any more: the name is opened again, a bounded
  // number of times (a writer could keep replacing it), then Busy.
  TOpen OpenLocked(const std::filesystem::path& path, bool create, std::error_code& error);
  bool IsOpen() const { return FHandle >= 0; }
  // Lets the lock go with the open.
  void Close();

  // The part's size as of the last open, look or write.
  std::int64_t Size() const { return FIdentity.Size; }
  // One look at the name: true while path still denotes this open file (not renamed
  // away, its directory not moved elsewhere, not replaced); refreshes Size.
  bool StillAt(const std::filesystem::path& path);

  // Empties the part. One that is empty already (just made) is left alone: ext4 takes a
  // truncation to zero for a file about to be rewritten in place and writes its data out
  // when it is closed, which made every upload's first block wait for the disk.
  std::error_code Truncate();
  // All of bytes at offset; a gap before them reads as zeros. A write that takes nothing
  // of a non-empty block has met a full device (no_space_on_device).
  std::error_code WriteAt(std::span<const std::uint8_t> bytes, std::uint64_t offset);
  // The data on stable storage (platform/file_sync.h; its observer is told name).
  std::error_code FlushData(const std::filesystem::path& name) const;

 private:
  int FHandle = -1;
  TFileIdentity FIdentity;  // device and inode of the open; Size kept current
};

// Renames the part at from to the final name to, in one atomic step. Without replace,
// a file already at to stays and the result is file_exists; with replace, it is replaced.
std::error_code MovePartInPlace(const std::filesystem::path& from, const std::filesystem::path& to, bool replace);

}  // namespace picserver
