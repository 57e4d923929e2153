/*
 * Checks the conversion between OLE date numbers and calendar parts or system clock times, in both
 * directions, against fixed values and by round trips.
 */
#include "common/ole_date.h"

#include <gtest/gtest.h>

namespace picserver {
namespace {

TEST(OleDate, KnownValues) {
  struct Case {
    double ole;
    TDateTimeParts parts;
  };
  // The whole part counts days from 1899-12-30 and the fraction adds time forward even below zero:
  // -1.25 is 12-29 plus a quarter day, 06:00, not 12-28 18:00.
  const Case cases[] = {
      {0.0, {1899, 12, 30, 0, 0, 0, 0}},   {1.5, {1899, 12, 31, 12, 0, 0, 0}},    {-1.25, {1899, 12, 29, 6, 0, 0, 0}},
      {43466.0, {2019, 1, 1, 0, 0, 0, 0}}, {43647.75, {2019, 7, 1, 18, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeOleDate(c.ole), c.parts) << c.ole;
    EXPECT_DOUBLE_EQ(EncodeOleDate(c.parts), c.ole) << c.ole;
  }
}

TEST(OleDate, MillisecondsSurviveRoundTrip) {
  TDateTimeParts p{2024, 2, 29, 23, 59, 59, 999};
  EXPECT_EQ(DecodeOleDate(EncodeOleDate(p)), p);
  EXPECT_EQ(FormatOleDate(EncodeOleDate(p), 'T'), "2024-02-29T23:59:59.999");
}

TEST(OleDate, LocalClockRoundTrip) {
  auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  EXPECT_EQ(std::chrono::time_point_cast<std::chrono::milliseconds>(FromOleDate(ToOleDate(now))), now);
}

}  // namespace
}  // namespace picserver
