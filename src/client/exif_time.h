#pragma once
// The moment a photo was taken, as its camera wrote it: the EXIF DateTimeOriginal of a
// JPEG (or DateTimeDigitized when that is all there is), with SubSecTimeOriginal's
// milliseconds. The bytes are outside input: every offset and count is checked against
// the bytes given, at most kExifHeadBytes of a file are read, and anything malformed
// gives nothing rather than a guess.
//
// Layout read: SOI (FF D8), then marker segments FF xx with a big-endian length that
// counts itself; an APP1 segment (FF E1) whose data begins "Exif\0\0" holds a TIFF
// header ("II" or "MM", 42, the offset of IFD0). IFD0's tag 0x8769 points at the Exif
// IFD, whose tags 0x9003 / 0x9004 hold "YYYY:MM:DD HH:MM:SS" (ASCII, 20 bytes with the
// NUL) and 0x9291 the fraction of a second as digits. The scan ends at SOS (FF DA).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "common/ole_date.h"

namespace picserver::client {

inline constexpr std::size_t kExifHeadBytes = 256 * 1024;

// The capture time in the camera's own wall-clock time; nothing without a readable one.
std::optional<TDateTimeParts> ExifCaptureTime(std::span<const std::uint8_t> aHead);
// The same from the first kExifHeadBytes of a file; nothing when it cannot be read.
std::optional<TDateTimeParts> ExifCaptureTimeOfFile(const std::filesystem::path& aFile);

}  // namespace picserver::client
