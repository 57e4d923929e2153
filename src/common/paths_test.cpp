#include "common/paths.h"

#include <gtest/gtest.h>

namespace picserver {
namespace {

TEST(Paths, SplitsOnBothSeparators) {
  EXPECT_EQ(SplitOutsideName("S01-U07\\A-K123/x.jpg"), (std::vector<std::string>{"S01-U07", "A-K123", "x.jpg"}));
  EXPECT_EQ(SplitOutsideName("a\\\\.\\b\\"), (std::vector<std::string>{"a", "b"}));
}

TEST(Paths, RefusedNames) {
  for (const char* name : {"\\x.jpg", "/etc/passwd", "C:\\x.jpg", "c:x", "\\\\server\\share\\x", "//server/x",
                           "..\\x", "a\\..\\..\\x", "a/../b", "..", "a\\b:c"}) {
    EXPECT_TRUE(IsUnsafeOutsideName(name)) << name;
    EXPECT_FALSE(ConfinedJoin("/srv/store", name)) << name;
  }
}

TEST(Paths, AcceptedNamesStayUnderRoot) {
  for (const char* name : {"x.jpg", "S01-U07\\A-K123\\1.jpg", "a/b/c", "..x\\y..", "中文\\图.jpg"}) {
    auto joined = ConfinedJoin("/srv/store", name);
    ASSERT_TRUE(joined) << name;
    EXPECT_TRUE(IsUnder("/srv/store", *joined)) << name;
  }
  EXPECT_EQ(*ConfinedJoin("/srv/store/", "S\\A\\1.jpg"), std::filesystem::path("/srv/store/S/A/1.jpg"));
  // Empty and "." parts fall away; the root is kept as spelled.
  EXPECT_EQ(ConfinedJoin("/srv/store", "a//b/.\\c")->native(), "/srv/store/a/b/c");
  EXPECT_EQ(ConfinedJoin("/srv/store", "")->native(), "/srv/store");
  EXPECT_EQ(ConfinedJoin("", "a\\b")->native(), "a/b");
  EXPECT_FALSE(IsUnder("/srv/store", "/srv/storex/a"));
}

TEST(Paths, WireAndTrailingForms) {
  EXPECT_EQ(WireDirFromParts({"S01-U07", "A-K123"}), "S01-U07\\A-K123\\");
  EXPECT_EQ(WithTrailingSeparator("/srv/x"), "/srv/x/");
  EXPECT_EQ(WithTrailingSeparator("/srv/x/"), "/srv/x/");
}

}  // namespace
}  // namespace picserver
