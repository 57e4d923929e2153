/*
 * Checks the scanner's path helpers, directory walks, file-name parser, GUID text and file digest
 * against known results. The walks and digests run on real files in a temporary directory that
 * goes with the test, while trimming and parsing work on plain text. Expected paths get the native
 * separator through Sep and Native. Where the file system decides the order of entries, results
 * are compared as sets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <set>

#include "common/ole_date.h"
#include "common/paths.h"
#include "maintenance/scan_steps.h"
#include "maintenance/testing/test_support.h"

namespace picserver {
namespace {

namespace fs = std::filesystem;
using fixtures::TTempDir;
using fixtures::WriteFile;

std::string Sep() { return std::string(1, kNativeSeparator); }

TEST(MaintenanceLayout, TrimTrailingBackslashTakesOneSeparator) {
  EXPECT_EQ(TrimTrailingBackslash("/srv/pics/"), "/srv/pics");
  EXPECT_EQ(TrimTrailingBackslash("/srv/pics"), "/srv/pics");
  EXPECT_EQ(TrimTrailingBackslash("/srv/pics//"), "/srv/pics/");
  EXPECT_EQ(TrimTrailingBackslash("/"), "/");
  EXPECT_EQ(TrimTrailingBackslash(""), "");
}

// Names are compared case-sensitively and the prefix includes its dash, so "Uploaded", "TMP-x" and
// a bare "tmp" are listed. The loose picture is left out because it is no directory.
TEST(MaintenanceLayout, ListSubDirsKeepsOnlyEligibleDirectories) {
  TTempDir root;
  for (const char* name : {"S01-U07", "S02-U01", "tmp-S03-U01", "uploaded", "Uploaded", "TMP-x", "tmp", "trash"}) {
    fs::create_directories(root.Path() / name);
  }
  WriteFile(root.Path() / "43466.5.jpg", "loose");
  // Text ends in a separator and ListSubDirs adds its own, so without the trim the results would
  // hold two in a row.
  const std::string dir = TrimTrailingBackslash(root.Text());
  const auto listed = ListSubDirs(dir);
  const std::set<std::string> got(listed.begin(), listed.end());
  const std::set<std::string> want = {dir + Sep() + "S01-U07", dir + Sep() + "S02-U01", dir + Sep() + "Uploaded",
                                      dir + Sep() + "TMP-x", dir + Sep() + "tmp"};
  EXPECT_EQ(got, want);
  // The set hides duplicates; the size shows that no directory was listed twice.
  EXPECT_EQ(listed.size(), want.size());
  EXPECT_TRUE(ListSubDirs(dir + Sep() + "missing").empty());
}

TEST(MaintenanceLayout, CollectFilesWalksBreadthFirst) {
  TTempDir root;
  const fs::path bill = root.Path() / "A-K1";
  // The "tmp-" rule bars directories, not files: tmp-e.jpg is collected, but h.jpg and j.jpg lie
  // in directories that are not entered.
  for (const char* name : {"a.jpg", "b.JPG", "c.txt", "d.jpg.temp", "tmp-e.jpg", "sub/f.jpg", "sub/deeper/g.jpg",
                           "tmp-sub/h.jpg", "sub2/i.Jpg", "sub/tmp-deeper/j.jpg"}) {
    WriteFile(bill / name, name);
  }
  // Following this link would list f.jpg and g.jpg a second time below sub2/loop.
  fs::create_directory_symlink(bill / "sub", bill / "sub2" / "loop");
  const std::string dir = Utf8FromPath(bill);
  std::vector<std::string> files;
  CollectFiles(dir, ".jpg", files);

  auto relative = [&](const std::string& full) { return full.substr(dir.size() + 1); };
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(relative(f));
  // Three files lie at the top, two one level down and one below that. The count must hold before
  // the ranges and names[5] are taken, so a mismatch ends the test here.
  ASSERT_EQ(names.size(), 6u) << ::testing::PrintToString(names);
  const std::set<std::string> level0(names.begin(), names.begin() + 3);
  const std::set<std::string> level1(names.begin() + 3, names.begin() + 5);
  EXPECT_EQ(level0, (std::set<std::string>{"a.jpg", "b.JPG", "tmp-e.jpg"}));
  EXPECT_EQ(level1, (std::set<std::string>{"sub" + Sep() + "f.jpg", "sub2" + Sep() + "i.Jpg"}));
  EXPECT_EQ(names[5], "sub" + Sep() + "deeper" + Sep() + "g.jpg");

  std::vector<std::string> all;
  CollectFiles(dir, ".*", all);
  EXPECT_EQ(all.size(), 8u) << ::testing::PrintToString(all);  // adds c.txt and d.jpg.temp
}

struct TParseCase {
  const char* Path;  // below the base directory, '/' for the separator
  const char* ShopID;
  const char* UserID;
  const char* Action;
  const char* KeyID;
  double Stamp;
};

std::string Native(std::string text) {
  std::replace(text.begin(), text.end(), '/', kNativeSeparator);
  return text;
}

TEST(MaintenanceLayout, ParseFileNameTable) {
  const std::string base = Native("/srv/pics/");
  // Names split at the first dash: A-K-9 gives A and K-9, while S01U07 has none, so the shop stays
  // empty and the whole text becomes the user.
  const TParseCase cases[] = {
      {"S01-U07/A-K123/43466.5.jpg", "S01", "U07", "A", "K123", 43466.5},
      {"S01-U07/A-K-9/43466.25.JPG", "S01", "U07", "A", "K-9", 43466.25},
      {"S01U07/AK123/43466.jpg", "", "S01U07", "", "AK123", 43466},
      {"S01-U07-X/A-/1e3.jpg", "S01", "U07-X", "A", "", 1000},
      // A bill whose name holds its shop-user directory's name keeps its own name.
      {"S01-U07/XS01-U07/43466.5.jpg", "S01", "U07", "XS01", "U07", 43466.5},
      {"S01-U07/A-K1/-1.5.jpg", "S01", "U07", "A", "K1", -1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const TParsedName got = ParseFileName(base, base + Native(c.Path));
    EXPECT_EQ(got.ShopID, c.ShopID);
    EXPECT_EQ(got.UserID, c.UserID);
    EXPECT_EQ(got.Action, c.Action);
    EXPECT_EQ(got.KeyID, c.KeyID);
    EXPECT_DOUBLE_EQ(got.Stamp, c.Stamp);
  }
  // An OLE date counts days from 30 December 1899: 43466 is 1 January 2019, and the half day is
  // noon.
  const TDateTimeParts noon{2019, 1, 1, 12, 0, 0, 0};
  EXPECT_EQ(DecodeOleDate(ParseFileName(base, base + Native("S01-U07/A-K123/43466.5.jpg")).Stamp), noon);

  // The deeper path leaves "sub/1" as its stamp, which is no number; "jpg" is shorter than the
  // four characters cut off, so its stamp is empty; 1e300 is a number but no date.
  const char* mustFail[] = {
      "S01-U07/A-K1/abc.jpg",       "S01-U07/A-K1/43466,5.jpg",  "S01-U07/A-K1/.jpg",      "S01-U07/A-K1/sub/1.jpg",
      "S01-U07/A-K1/nan.jpg",       "S01-U07/A-K1/inf.jpg",      "S01-U07/A-K1/1e300.jpg", "S01-U07/A-K1/ 43466.jpg",
      "S01-U07/A-K1/tmp-43466.jpg", "S01-U07/A-K1/43466.5x.jpg", "S01-U07/A-K1/jpg",
  };
  for (const char* path : mustFail) {
    EXPECT_THROW(ParseFileName(base, base + Native(path)), TLayoutError) << path;
  }
}

TEST(MaintenanceLayout, ParseFileNameIgnoresTheLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the text behind the pointer.
  const std::string saved = previous ? previous : "C";
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
    GTEST_SKIP() << "no locale with a decimal comma installed";
  }
  const std::string base = Native("/p/");
  double stamp = 0;
  // Neither expectation leaves the test when it fails, so the locale is restored below whatever
  // the parser does.
  EXPECT_NO_THROW(stamp = ParseFileName(base, base + Native("S-U/A-K/43466.5.jpg")).Stamp);
  EXPECT_THROW(ParseFileName(base, base + Native("S-U/A-K/43466,5.jpg")), TLayoutError);
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_DOUBLE_EQ(stamp, 43466.5);
}

TEST(MaintenanceLayout, NewGuidTextForm) {
  const std::string a = NewGuidText();
  const std::string b = NewGuidText();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 38u);
  EXPECT_EQ(a.front(), '{');
  EXPECT_EQ(a.back(), '}');
  // With the brace at 0, groups of 8, 4, 4, 4 and 12 digits put the dashes at 9, 14, 19 and 24 and
  // the closing brace at 37.
  for (std::size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      EXPECT_EQ(a[i], '-') << a;
    } else {
      EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'A' && a[i] <= 'F')) << a;
    }
  }
}

TEST(MaintenanceLayout, FileSha1KnownDigests) {
  TTempDir root;
  WriteFile(root.Path() / "abc", "abc");
  WriteFile(root.Path() / "empty", "");
  WriteFile(root.Path() / "million", std::string(1000000, 'a'));  // many 64 KiB pieces and a short one
  EXPECT_EQ(FileSha1(root.Path() / "abc").Hash, "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(FileSha1(root.Path() / "empty").Hash, "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  EXPECT_EQ(FileSha1(root.Path() / "empty").Size, 0u);
  const TFileDigest million = FileSha1(root.Path() / "million");
  EXPECT_EQ(million.Hash, "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
  EXPECT_EQ(million.Size, 1000000u);
  EXPECT_THROW(FileSha1(root.Path() / "missing"), std::runtime_error);
}

}  // namespace
}  // namespace picserver
