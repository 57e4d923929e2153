/*
 * Turns a picture's digest into the names of its thumbnail and mark files, and deletes those
 * files. Both naming functions build a path only after IsThumbnailDigest has accepted the digest,
 * so its first two characters exist and no separator can enter through it. RemoveThumbnails walks
 * the list that ThumbnailFilesOf assembles from them, so a refused digest gives an empty list and
 * frees 0.
 */
#include "common/thumbnail_files.h"

#include "common/paths.h"

#include <algorithm>
#include <system_error>

namespace picserver {

namespace fs = std::filesystem;

bool IsThumbnailDigest(std::string_view text) {
  return text.size() == 40 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

std::string ThumbnailEntry(const fs::path& dir, std::string_view digest, int width) {
  if (!IsThumbnailDigest(digest)) return {};
  const std::string root = Utf8FromPath(dir);
  std::string name;
  // The 12 leaves room for three slashes, the two-digit prefix and a width of up to seven digits;
  // 640 uses 3 + 2 + 3 = 8 of it.
  name.reserve(root.size() + digest.size() + 12);
  name.append(root)
      .append("/")
      .append(std::to_string(width))
      .append("/")
      .append(digest.substr(0, 2))
      .append("/")
      .append(digest);
  return name;
}

fs::path ThumbnailMarkPath(const fs::path& dir, std::string_view digest, TThumbnailMark mark) {
  if (!IsThumbnailDigest(digest)) return {};
  return dir / (mark == TThumbnailMark::Unreadable ? "unreadable" : "too-large") / std::string(digest.substr(0, 2)) /
         std::string(digest);
}

std::vector<fs::path> ThumbnailFilesOf(const fs::path& dir, std::string_view digest) {
  std::vector<fs::path> files;
  if (!IsThumbnailDigest(digest)) return files;
  for (int width : kThumbnailWidths) files.emplace_back(ThumbnailEntry(dir, digest, width));
  files.push_back(ThumbnailMarkPath(dir, digest, TThumbnailMark::Unreadable));
  files.push_back(ThumbnailMarkPath(dir, digest, TThumbnailMark::TooLarge));
  return files;
}

std::uintmax_t RemoveThumbnails(const fs::path& dir, std::string_view digest) {
  std::uintmax_t freed = 0;
  for (const auto& file : ThumbnailFilesOf(dir, digest)) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    // A failed file_size yields uintmax_t(-1), which must not enter the sum; remove returns false
    // for an absent file.
    if (fs::remove(file, error) && !error) freed += size == static_cast<std::uintmax_t>(-1) ? 0 : size;
  }
  return freed;
}

}  // namespace picserver
