#pragma once
// Where the thumbnails of a picture lie in the thumbnail directory (HOME/thumbnails), so
// that whoever removes a picture can take its thumbnails along. The one naming rule: the
// browsing service writes by it, every remover reads by it.
//
//   DIR/<width>/<first two digits>/<DIGEST>       a thumbnail at one of kThumbnailWidths
//   DIR/unreadable/<first two digits>/<DIGEST>    libvips could not read the picture
//   DIR/too-large/<first two digits>/<DIGEST>     the picture cost more than the limit
// DIGEST is the upper-case SHA-1 of the picture. Files whose names begin with "." are
// being written.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace picserver {

// The widths a thumbnail may be asked for.
inline constexpr int kThumbnailWidths[] = {160, 320, 640};

// Whether text is a digest as the catalogue holds it: 40 hexadecimal digits, upper-case.
// Only such a digest names files here.
bool IsThumbnailDigest(std::string_view text);

// The thumbnail of digest at width, as text (it is asked on every request of a kept
// thumbnail, and a path would be parsed into parts each time); empty for a digest that
// IsThumbnailDigest refuses.
std::string ThumbnailEntry(const std::filesystem::path& dir, std::string_view digest, int width);

enum class TThumbnailMark { Unreadable, TooLarge };
// The file that remembers why no thumbnail of digest can be made; empty for a digest
// that IsThumbnailDigest refuses.
std::filesystem::path ThumbnailMarkPath(const std::filesystem::path& dir, std::string_view digest, TThumbnailMark mark);

// Every file that may exist for digest: its thumbnails and its marks.
std::vector<std::filesystem::path> ThumbnailFilesOf(const std::filesystem::path& dir, std::string_view digest);

// Removes every file of digest; the bytes freed. A file already gone counts nothing and
// is no error. Any thread.
std::uintmax_t RemoveThumbnails(const std::filesystem::path& dir, std::string_view digest);

}  // namespace picserver
