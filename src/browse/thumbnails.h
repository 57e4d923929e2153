#pragma once
// Thumbnails of stored pictures, made with libvips (shrink-on-load) and kept in a cache
// directory, one file per digest and width, so that each is made once. A picture that
// libvips cannot read is remembered there too, and not tried again. Private to browse/;
// runs on the workers, never on the I/O threads.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/read_only_file.h"

namespace picserver {

// The widths a thumbnail may be asked for.
constexpr int kThumbnailWidths[] = {160, 320, 640};
bool IsThumbnailWidth(int width);

// libvips could not read the picture (now, or on an earlier try that was remembered).
class TThumbnailUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A thumbnail, either in the cache (File open) or just made (Bytes) when it could not
// be stored.
struct TThumbnail {
  TReadOnlyFile File;
  std::string Bytes;
};

class TThumbnailCache {
 public:
  // dir empty: nothing is kept, every thumbnail is made when asked.
  explicit TThumbnailCache(std::filesystem::path dir) : FDir(std::move(dir)) {}
  // Whether thumbnails are kept at all.
  bool Keeps() const { return !FDir.empty(); }

  // The cached thumbnail of the digest (upper-case) at width, if one was made before.
  std::optional<TThumbnail> Cached(const std::string& digest, int width) const;
  // Makes the thumbnail from the stored picture, keeps it, and gives it. Raises
  // TThumbnailUnreadable when libvips cannot read the picture, also for a picture that
  // failed before (without trying again).
  TThumbnail Make(const std::string& digest, int width, const TReadOnlyFile& picture) const;

 private:
  // As the file's name in bytes: a path would be parsed into its parts on every request.
  std::string Entry(const std::string& digest, int width) const;
  std::filesystem::path FailureMark(const std::string& digest) const;

  std::filesystem::path FDir;
};

// Sets libvips up once per process for the server's use: no operation cache (a stored
// file may change under the same name) and one thread per thumbnail, since the worker
// pool already runs several at once.
void InitThumbnailer();

// One thumbnail made in memory from an open picture: bytes of a JPEG (a PNG when the
// picture has an alpha channel) at most width wide, never enlarged. Raises
// TThumbnailUnreadable with libvips's reason. Exposed for the benchmark's reference loop.
std::string MakeThumbnail(const TReadOnlyFile& picture, int width);

}  // namespace picserver
