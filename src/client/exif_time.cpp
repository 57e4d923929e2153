/*
 * Finds the Exif block among a JPEG's marker segments and follows its offsets to a validated date.
 * ExifCaptureTimeOfFile loads the head of a file and hands it to ExifCaptureTime, which walks the
 * segments and passes each Exif payload to FromTiff. There a TTiff view resolves the tags and
 * ParseExifDate turns the text into parts. Failure travels back as an empty optional, with no
 * exception or message of its own, so a caller cannot tell a damaged file from one without a date.
 */
#include "client/exif_time.h"

#include <fstream>
#include <string_view>
#include <vector>

namespace picserver::client {

namespace {

// A TIFF block with its byte order; every read is checked against its size.
class TTiff {
 public:
  // Keeps a view, not a copy: the bytes must outlive this object and the spans Entry returns.
  // Offsets count from the first byte of the view.
  explicit TTiff(std::span<const std::uint8_t> aBytes) : FBytes(aBytes) {}
  // Must succeed before the other reads mean anything, since it sets the byte order they all use.
  bool Start() {
    if (FBytes.size() < 8) return false;
    if (FBytes[0] == 'I' && FBytes[1] == 'I') {
      FLittle = true;
    } else if (!(FBytes[0] == 'M' && FBytes[1] == 'M')) {
      return false;
    }
    return U16(2) == 42;
  }
  std::optional<std::uint32_t> U16(std::size_t at) const {
    // Comparing before subtracting keeps the unsigned difference from wrapping when an offset
    // taken from the data lies past the end.
    if (at > FBytes.size() || FBytes.size() - at < 2) return std::nullopt;
    return FLittle ? std::uint32_t(FBytes[at]) | std::uint32_t(FBytes[at + 1]) << 8
                   : std::uint32_t(FBytes[at]) << 8 | std::uint32_t(FBytes[at + 1]);
  }
  // Joins two U16 halves, so both byte order and bounds are settled there; the low half comes
  // first in little-endian data.
  std::optional<std::uint32_t> U32(std::size_t at) const {
    const auto a = U16(at), b = U16(at + 2);
    if (!a || !b) return std::nullopt;
    return FLittle ? (*b << 16 | *a) : (*a << 16 | *b);
  }
  // The value bytes of an entry of an IFD at offset ifd with tag, when its count fits.
  std::optional<std::span<const std::uint8_t>> Entry(std::uint32_t ifd, std::uint32_t tag) const {
    const auto count = U16(ifd);
    // A real IFD holds a few dozen entries; more is a loop or garbage.
    if (!count || *count > 512) return std::nullopt;
    for (std::uint32_t i = 0; i < *count; ++i) {
      // Entries are 12 bytes each after the 2-byte count: tag at +0, type at +2, item count at +4,
      // value or offset at +8. With the IFD at 8, entry 0 starts at 10.
      const std::size_t at = std::size_t(ifd) + 2 + 12 * std::size_t(i);
      const auto entryTag = U16(at), type = U16(at + 2), items = U32(at + 4);
      if (!entryTag || !type || !items) return std::nullopt;
      if (*entryTag != tag) continue;
      const std::size_t width = *type == 3 ? 2 : *type == 4 ? 4 : 1;  // SHORT, LONG, else bytes
      // Dividing instead of multiplying keeps a huge item count from overflowing the size computed
      // next.
      if (*items > FBytes.size() / width) return std::nullopt;
      const std::size_t size = width * *items;
      std::size_t where = at + 8;
      // Values of up to 4 bytes sit in the entry itself; longer ones leave an offset there. A
      // 20-byte date is reached through its offset, while "25" with its NUL, 3 bytes, is read in
      // place.
      if (size > 4) {
        const auto offset = U32(at + 8);
        if (!offset) return std::nullopt;
        where = *offset;
      }
      if (where > FBytes.size() || FBytes.size() - where < size) return std::nullopt;
      return FBytes.subspan(where, size);
    }
    return std::nullopt;
  }
  // Accepts any entry whose value is exactly 4 bytes, then assembles them again because Entry
  // returns raw bytes in file order.
  std::optional<std::uint32_t> Pointer(std::uint32_t ifd, std::uint32_t tag) const {
    const auto bytes = Entry(ifd, tag);
    if (!bytes || bytes->size() != 4) return std::nullopt;
    return FLittle ? std::uint32_t((*bytes)[0]) | std::uint32_t((*bytes)[1]) << 8 | std::uint32_t((*bytes)[2]) << 16 |
                         std::uint32_t((*bytes)[3]) << 24
                   : std::uint32_t((*bytes)[0]) << 24 | std::uint32_t((*bytes)[1]) << 16 |
                         std::uint32_t((*bytes)[2]) << 8 | std::uint32_t((*bytes)[3]);
  }

 private:
  std::span<const std::uint8_t> FBytes;
  bool FLittle = false;
};

// Stops at the first non-digit or at the end of the text, leaving a partial number in oValue; use
// it only when the result is true.
bool Digits(std::span<const std::uint8_t> text, std::size_t at, std::size_t count, int& oValue) {
  oValue = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    oValue = oValue * 10 + (text[i] - '0');
  }
  return true;
}

// "YYYY:MM:DD HH:MM:SS" with each part within its range; a camera that was never set
// writes zeros or blanks, which count as no time.
std::optional<TDateTimeParts> ParseExifDate(std::span<const std::uint8_t> text) {
  if (text.size() < 19) return std::nullopt;
  // A space here means "not checked in this loop": only the colons at 4, 7, 13 and 16 are
  // compared. The blank at 10 has its own test and the rest must pass Digits.
  static constexpr std::string_view kSeparators = "    :  :     :  :  ";
  for (std::size_t i = 0; i < 19; ++i)
    if (kSeparators[i] != ' ' && text[i] != static_cast<std::uint8_t>(kSeparators[i])) return std::nullopt;
  if (text[10] != ' ') return std::nullopt;
  TDateTimeParts parts;
  if (!Digits(text, 0, 4, parts.Year) || !Digits(text, 5, 2, parts.Month) || !Digits(text, 8, 2, parts.Day) ||
      !Digits(text, 11, 2, parts.Hour) || !Digits(text, 14, 2, parts.Minute) || !Digits(text, 17, 2, parts.Second))
    return std::nullopt;
  // February gets 29 so the table serves all years; the leap test below then refuses 2023:02:29.
  // The month's range is tested before it indexes the table.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (parts.Year < 1900 || parts.Year > 9999 || parts.Month < 1 || parts.Month > 12 || parts.Day < 1 ||
      parts.Day > kDays[parts.Month - 1] || parts.Hour > 23 || parts.Minute > 59 || parts.Second > 59)
    return std::nullopt;
  const bool leap = (parts.Year % 4 == 0 && parts.Year % 100 != 0) || parts.Year % 400 == 0;
  if (parts.Month == 2 && parts.Day == 29 && !leap) return std::nullopt;
  return parts;
}

std::optional<TDateTimeParts> FromTiff(std::span<const std::uint8_t> tiffBytes) {
  TTiff tiff(tiffBytes);
  if (!tiff.Start()) return std::nullopt;
  const auto ifd0 = tiff.U32(4);
  if (!ifd0) return std::nullopt;
  const auto exif = tiff.Pointer(*ifd0, 0x8769);
  if (!exif) return std::nullopt;
  // The order is the preference: the second tag is tried only when the first is absent or its text
  // is not a valid date.
  for (const std::uint32_t tag : {0x9003u, 0x9004u}) {
    const auto text = tiff.Entry(*exif, tag);
    if (!text) continue;
    auto parts = ParseExifDate(*text);
    if (!parts) continue;
    // The fraction belongs to the first tag's time, so a date found under the second keeps its
    // milliseconds untouched.
    if (tag == 0x9003)
      if (const auto fraction = tiff.Entry(*exif, 0x9291)) {
        int millisecond = 0, scale = 100;
        // Digits count as decimals from the left: "25" gives 2*100 + 5*10 = 250 ms. Scale reaches
        // 0 after three digits, so further ones are dropped, and a NUL or blank ends the number
        // early.
        for (std::size_t i = 0; i < fraction->size() && scale > 0 && (*fraction)[i] >= '0' && (*fraction)[i] <= '9';
             ++i) {
          millisecond += ((*fraction)[i] - '0') * scale;
          scale /= 10;
        }
        parts->Millisecond = millisecond;
      }
    return parts;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TDateTimeParts> ExifCaptureTime(std::span<const std::uint8_t> aHead) {
  if (aHead.size() < 4 || aHead[0] != 0xFF || aHead[1] != 0xD8) return std::nullopt;
  std::size_t at = 2;
  while (at + 4 <= aHead.size()) {
    if (aHead[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = aHead[at + 1];
    if (marker == 0xFF) {  // fill byte
      // Moves one byte only, so the second FF can itself be the prefix of the real marker.
      ++at;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // image data or its end: no EXIF ahead
    const std::size_t length = std::size_t(aHead[at + 2]) << 8 | aHead[at + 3];
    // The length includes its own two bytes but not the marker, so less than 2 is impossible. A
    // segment cut off by the end of the head ends the search.
    if (length < 2 || aHead.size() - (at + 2) < length) return std::nullopt;
    const auto data = aHead.subspan(at + 4, length - 2);
    static constexpr std::uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0};
    // An Exif segment that yields no date does not end the walk; a later one may still supply it.
    // Skipping the 6-byte signature makes TIFF offsets count from the byte-order mark.
    if (marker == 0xE1 && data.size() >= 6 && std::equal(std::begin(kExif), std::end(kExif), data.begin()))
      if (auto parts = FromTiff(data.subspan(6))) return parts;
    at += 2 + length;
  }
  return std::nullopt;
}

std::optional<TDateTimeParts> ExifCaptureTimeOfFile(const std::filesystem::path& aFile) {
  std::ifstream in(aFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> head(kExifHeadBytes);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  // A file shorter than the buffer sets the stream's fail state, yet gcount still tells how much
  // arrived; trimming keeps the zero padding from being parsed as data.
  head.resize(static_cast<std::size_t>(in.gcount()));
  return ExifCaptureTime(head);
}

}  // namespace picserver::client
