#include "client/exif_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace picserver::client {
namespace {

using TBytes = std::vector<std::uint8_t>;

void Put16(TBytes& out, std::uint32_t v, bool little) {
  if (little) {
    out.push_back(v & 0xFF);
    out.push_back(v >> 8 & 0xFF);
  } else {
    out.push_back(v >> 8 & 0xFF);
    out.push_back(v & 0xFF);
  }
}
void Put32(TBytes& out, std::uint32_t v, bool little) {
  if (little) {
    Put16(out, v & 0xFFFF, true);
    Put16(out, v >> 16, true);
  } else {
    Put16(out, v >> 16, false);
    Put16(out, v & 0xFFFF, false);
  }
}

// A JPEG head as cameras write it: SOI, an APP0, APP1 with IFD0 -> Exif IFD holding the
// given date under tag, and optionally the fraction of a second; then SOS.
TBytes Jpeg(const std::string& date, bool little, std::uint32_t tag = 0x9003, const std::string& subsec = "") {
  TBytes tiff;
  tiff.push_back(little ? 'I' : 'M');
  tiff.push_back(little ? 'I' : 'M');
  Put16(tiff, 42, little);
  Put32(tiff, 8, little);
  // IFD0 at 8: one entry, the Exif IFD pointer; then no next IFD.
  Put16(tiff, 1, little);
  Put16(tiff, 0x8769, little);
  Put16(tiff, 4, little);
  Put32(tiff, 1, little);
  Put32(tiff, 26, little);
  Put32(tiff, 0, little);
  // Exif IFD at 26.
  const std::uint32_t entries = subsec.empty() ? 1 : 2;
  const std::uint32_t data = 26 + 2 + 12 * entries + 4;
  Put16(tiff, entries, little);
  Put16(tiff, tag, little);
  Put16(tiff, 2, little);
  Put32(tiff, static_cast<std::uint32_t>(date.size() + 1), little);
  Put32(tiff, data, little);
  if (!subsec.empty()) {
    Put16(tiff, 0x9291, little);
    Put16(tiff, 2, little);
    Put32(tiff, static_cast<std::uint32_t>(subsec.size() + 1), little);
    TBytes inline4(subsec.begin(), subsec.end());
    inline4.resize(4, 0);
    tiff.insert(tiff.end(), inline4.begin(), inline4.end());
  }
  Put32(tiff, 0, little);
  tiff.insert(tiff.end(), date.begin(), date.end());
  tiff.push_back(0);

  TBytes out{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 'J', 'F'};
  out.push_back(0xFF);
  out.push_back(0xE1);
  Put16(out, static_cast<std::uint32_t>(2 + 6 + tiff.size()), false);
  for (char c : std::string("Exif", 4)) out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(0);
  out.push_back(0);
  out.insert(out.end(), tiff.begin(), tiff.end());
  for (std::uint8_t b : {0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34}) out.push_back(b);
  return out;
}

TEST(ExifCaptureTime, CameraDatesAreRead) {
  struct TCase {
    TBytes Bytes;
    TDateTimeParts Want;
  } cases[] = {
      {Jpeg("2024:05:06 07:08:09", true), {2024, 5, 6, 7, 8, 9, 0}},
      {Jpeg("2024:05:06 07:08:09", false), {2024, 5, 6, 7, 8, 9, 0}},
      {Jpeg("2024:02:29 23:59:59", false, 0x9003, "25"), {2024, 2, 29, 23, 59, 59, 250}},
      {Jpeg("1999:12:31 00:00:00", true, 0x9004), {1999, 12, 31, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto got = ExifCaptureTime(c.Bytes);
    ASSERT_TRUE(got) << c.Want.Year;
    EXPECT_EQ(*got, c.Want) << c.Want.Year;
  }
}

TEST(ExifCaptureTime, NoTimeIsGuessed) {
  const TBytes cases[] = {
      Jpeg("0000:00:00 00:00:00", true),  // a camera never set
      Jpeg("    :  :     :  :  ", true),
      Jpeg("2023:02:29 10:00:00", true),  // no such day
      Jpeg("2024:13:01 10:00:00", false),
      Jpeg("2024:05:06 24:00:00", false),
      Jpeg("2024-05-06 07:08:09", true),
      Jpeg("2024:05:06 07:08:09", true, 0x0132),   // another tag
      TBytes{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02},  // no EXIF before the image data
      TBytes{0x89, 'P', 'N', 'G'},
      TBytes{},
  };
  for (const auto& c : cases) EXPECT_FALSE(ExifCaptureTime(c)) << std::string(c.begin(), c.end());
}

// Cut anywhere, the head gives the whole answer or none, never another one; every byte
// changed in turn gives no crash.
TEST(ExifCaptureTime, EveryCutAndEveryChangedByteIsSafe) {
  const TBytes whole = Jpeg("2024:05:06 07:08:09", false, 0x9003, "5");
  const auto want = ExifCaptureTime(whole);
  ASSERT_TRUE(want);
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    const auto got = ExifCaptureTime(std::span(whole).first(cut));
    if (got) {
      EXPECT_EQ(*got, *want) << cut;
    }
  }
  for (std::size_t at = 0; at < whole.size(); ++at)
    for (std::uint8_t value : {0x00, 0x7F, 0xFF}) {
      TBytes changed = whole;
      changed[at] = value;
      (void)ExifCaptureTime(changed);
    }
}

}  // namespace
}  // namespace picserver::client
