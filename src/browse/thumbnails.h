#pragma once
// Thumbnails of stored pictures, made with libvips (shrink-on-load) and kept in a cache
// directory, one file per digest and width (common/thumbnail_files.h names them), so
// that each is made once. A picture that libvips cannot read, or whose header declares
// more than the limit, is remembered there too and not tried again. Private to browse/;
// made on the thumbnail threads, never on the I/O threads nor on the lookup workers.
//
// Decompression bombs: a few hundred bytes may declare 50000 x 50000 pixels. The header
// is read first and a picture is decoded only when its cost (TPictureHeader::Cost) is
// within MaxPixels; the pictures being decoded at once share a budget of MaxPixels, so
// whatever arrives, thumbnailing holds about as much memory as one picture of the limit.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/thumbnail_files.h"
#include "platform/read_only_file.h"

namespace picserver {

bool IsThumbnailWidth(int width);

// libvips could not read the picture (now, or on an earlier try that was remembered).
class TThumbnailUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The picture's header declares more than the limit; it is never decoded.
class TThumbnailTooLarge : public TThumbnailUnreadable {
 public:
  using TThumbnailUnreadable::TThumbnailUnreadable;
};

// A progressive JPEG keeps a coefficient buffer of the whole picture, and libvips decodes
// an interlaced PNG, a GIF frame and a HEIF picture whole into memory: 2 to 8 bytes a
// pixel, against a few rows of pixels for a picture decoded as it streams. Such a
// picture counts this many times its pixels.
constexpr std::uint64_t kWholeDecodeWeight = 4;
constexpr std::uint64_t kDefaultThumbnailMaxPixels = 100'000'000;

// What a picture's header says, read without decoding its pixels.
struct TPictureHeader {
  std::uint64_t Width = 0, Height = 0;
  bool DecodedWhole = false;  // see kWholeDecodeWeight
  std::string Loader;         // libvips's loader, e.g. "jpegload_source"
  std::uint64_t Cost() const { return Width * Height * (DecodedWhole ? kWholeDecodeWeight : 1); }
};
// Raises TThumbnailUnreadable when no allowed loader reads the header.
TPictureHeader ReadPictureHeader(const TReadOnlyFile& picture);

struct TThumbnailLimits {
  // The largest cost (TPictureHeader::Cost) of a picture that is decoded; also the budget
  // that the pictures being decoded at once share.
  std::uint64_t MaxPixels = kDefaultThumbnailMaxPixels;
  // Bytes of thumbnails the directory may hold; when a new one passes it, the oldest made
  // go until a tenth of it is free. 0: no bound. Marks are not counted.
  std::uint64_t CacheBytes = 0;
};

// A thumbnail, either in the cache (File open) or just made (Bytes) when it could not
// be stored.
struct TThumbnail {
  TReadOnlyFile File;
  std::string Bytes;
};

// Copies share one budget and one count of the directory's bytes; any thread.
class TThumbnailCache {
 public:
  // dir empty: nothing is kept, every thumbnail is made when asked.
  explicit TThumbnailCache(std::filesystem::path dir, TThumbnailLimits limits = {});
  // Whether thumbnails are kept at all.
  bool Keeps() const { return !FDir.empty(); }
  const std::filesystem::path& Dir() const { return FDir; }
  const TThumbnailLimits& Limits() const { return FLimits; }

  // The cached thumbnail of the digest (upper-case) at width, if one was made before.
  std::optional<TThumbnail> Cached(const std::string& digest, int width) const;
  // Raises TThumbnailUnreadable (TThumbnailTooLarge) when an earlier try was remembered:
  // a too large picture only while it still is, so a raised limit lets it be tried. Cheap
  // (a file open), so the lookup may ask it before handing the work on.
  void CheckRemembered(const std::string& digest) const;
  // Makes the thumbnail from the stored picture, keeps it, and gives it. Raises
  // TThumbnailUnreadable when libvips cannot read the picture, TThumbnailTooLarge when it
  // costs more than MaxPixels, and remembers either. Waits while the budget is taken.
  TThumbnail Make(const std::string& digest, int width, const TReadOnlyFile& picture) const;

 private:
  struct TShared;
  void Remember(const std::string& digest, const TThumbnailUnreadable& failure, std::uint64_t cost) const;
  // Counts a kept thumbnail's bytes and, past CacheBytes, removes the oldest.
  void Account(std::uint64_t bytes) const;

  std::filesystem::path FDir;
  TThumbnailLimits FLimits;
  std::shared_ptr<TShared> FShared;
};

// Sets libvips up once per process for the server's use: no operation cache (a stored
// file may change under the same name), one thread per thumbnail (the thumbnail threads
// already run several at once), and every loader blocked but those of JPEG, PNG, WebP,
// GIF, TIFF and HEIF: the others (PDF, SVG, FITS, ImageMagick...) parse formats that were
// never meant for files from outside.
void InitThumbnailer();

// One thumbnail made in memory from an open picture: bytes of a JPEG (a PNG when the
// picture has an alpha channel) at most width wide, never enlarged. No limit applies.
// Raises TThumbnailUnreadable with libvips's reason. Exposed for the benchmark's
// reference loop.
std::string MakeThumbnail(const TReadOnlyFile& picture, int width);

}  // namespace picserver
