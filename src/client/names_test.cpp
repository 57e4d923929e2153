/*
 * Pins the naming checks from both sides: a good name must give no reason, a bad one must give a
 * reason, and for file names that reason must hold the expected words. Directory names show where
 * the first "-" splits them. A generated name then goes through the check, the parser and back to
 * a time, so the writing and the reading of stamps are held to each other.
 */
#include "client/names.h"

#include <gtest/gtest.h>

#include "common/ole_date.h"

namespace picserver::client {
namespace {

TEST(PictureNames, TheScannersNamesPassAndOthersSayWhy) {
  for (const char* good : {"46011.5.jpg", "46011.JPG", "43466.6074652778.jpg", "0.jpg", "-1.25.jpg", "2958465.9.jpg"})
    EXPECT_FALSE(PictureNameProblem(good)) << good;
  // The second text is only a piece of the reason, so the wording around it may change.
  // "46011.5.jpg.temp" shows that ".jpg" must be the ending.
  const std::pair<const char*, const char*> bad[] = {
      {"photo.jpg", "OLE-date stamp"},  {"46011.5.png", "\".jpg\""},       {"46011.5", "\".jpg\""},
      {".jpg", "OLE-date stamp"},       {"46011,5.jpg", "OLE-date stamp"}, {"3000000.jpg", "outside the years"},
      {"inf.jpg", "outside the years"}, {"a/46011.jpg", "separator"},      {"", "empty"},
      {"46011.5.jpg.temp", "\".jpg\""},
  };
  for (const auto& [name, reason] : bad) {
    const auto problem = PictureNameProblem(name);
    ASSERT_TRUE(problem) << name;
    EXPECT_NE(problem->find(reason), std::string::npos) << name << ": " << *problem;
  }
}

TEST(PictureNames, DirectoriesFollowTheScannersSplit) {
  EXPECT_FALSE(ShopUserProblem("S01-U07"));
  EXPECT_FALSE(ShopUserProblem("S01-U-07"));  // the user may hold "-"
  EXPECT_FALSE(BillProblem("A-K-9"));
  for (const char* bad : {"uploaded", "tmp-S-U", "S01", "", "S\\U-1"}) EXPECT_TRUE(ShopUserProblem(bad)) << bad;
  for (const char* bad : {"tmp-A-K", "K123", "..", "A/K-1"}) EXPECT_TRUE(BillProblem(bad)) << bad;
  EXPECT_TRUE(ShopProblem("S-1"));
  EXPECT_FALSE(ShopProblem("S01"));
  EXPECT_EQ(Catalog("S01-U07", "A-K123"), "S01-U07\\A-K123");
}

TEST(PictureNames, StampNamesReadBackAsTheirTime) {
  const auto now = std::chrono::system_clock::now();
  const std::string name = StampName(now);
  EXPECT_FALSE(PictureNameProblem(name)) << name;
  double stamp = 0;
  ASSERT_EQ(ParseOleDateStamp(name.substr(0, name.size() - 4), stamp), TStampCheck::Ok);
  const auto back = FromOleDate(stamp);
  // A stamp keeps milliseconds and the clock may run finer, so one millisecond of difference is
  // allowed.
  EXPECT_LE(std::chrono::abs(std::chrono::duration_cast<std::chrono::milliseconds>(back - now)).count(), 1) << name;
  EXPECT_EQ(OleDateStampText(46011.5), "46011.5");
  EXPECT_EQ(OleDateStampText(46011), "46011");
}

}  // namespace
}  // namespace picserver::client
