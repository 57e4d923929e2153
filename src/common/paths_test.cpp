/*
 * Checks the rules for names that come from outside: how they are split, which are refused, how
 * accepted ones are joined under a root, and how a file is named back to a client. The names are
 * given as text and compared as text, so the example paths need not exist. The last group also
 * goes through the published storage directory, which is shared state that the test puts back when
 * it is done.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

#include "common/storage_dir.h"

namespace picserver {
namespace {

TEST(Paths, SplitsOnBothSeparators) {
  EXPECT_EQ(SplitOutsideName("S01-U07\\A-K123/x.jpg"), (std::vector<std::string>{"S01-U07", "A-K123", "x.jpg"}));
  // The doubled backslash gives an empty part, "." is dropped and the trailing backslash adds
  // nothing, which leaves just a and b.
  EXPECT_EQ(SplitOutsideName("a\\\\.\\b\\"), (std::vector<std::string>{"a", "b"}));
  // The first part by the same rule, for every name the split above sees.
  for (const char* name : {"S01-U07\\A-K123/x.jpg", "a\\\\.\\b\\", ".\\./a", "x.jpg", "", "\\", "./."}) {
    const auto parts = SplitOutsideName(name);
    EXPECT_EQ(FirstOutsidePart(name), parts.empty() ? std::string() : parts.front()) << name;
  }
}

// The wire name of the file an outside name denotes, from its text, is the one worked
// out from the joined path, below any root.
TEST(Paths, OutsideWireNameIsTheRelativeWireNameOfItsFile) {
  // Roots spelled with a trailing slash, with "." and "..", relative, or as "/" alone must not
  // change the wire name, because RelativeWireName normalises both paths before it compares them.
  for (const char* root : {"/srv/store", "/srv/store/", "/srv/./a/../store", "store", "/"})
    for (const char* name : {"x.jpg", "S01-U07\\A-K1/1.jpg", "a//b\\\\c.jpg", "./a/./b.jpg", "图\\片.jpg"}) {
      const auto joined = ConfinedJoin(root, name);
      ASSERT_TRUE(joined) << root << " " << name;
      EXPECT_EQ(OutsideWireName(name), RelativeWireName(root, *joined)) << root << " " << name;
    }
}

TEST(Paths, RefusedNames) {
  for (const char* name :
       {"\\x.jpg", "/etc/passwd", "C:\\x.jpg", "c:x", "\\\\server\\share\\x", "//server/x", "..\\x", "a\\..\\..\\x",
        "a/../b", "..", "Z:", "a\\b\nc", "tab\there.jpg", "del\x7F.jpg", "esc\x1B[2J.jpg"}) {
    EXPECT_TRUE(IsUnsafeOutsideName(name)) << name;
    EXPECT_FALSE(ConfinedJoin("/srv/store", name)) << name;
  }
  // The explicit length of 8 keeps the NUL and what follows it; built from the literal alone, the
  // string would end at "ab" and pass as an ordinary name.
  const std::string withNul("ab\0c.jpg", 8);
  EXPECT_TRUE(IsUnsafeOutsideName(withNul));
  EXPECT_FALSE(ConfinedJoin("/srv/store", withNul));
}

// A ":" is an ordinary character on this system; only a leading drive letter is refused.
TEST(Paths, ColonIsOrdinary) {
  for (const char* name : {"12:30.jpg", "A-K:1", "S01-U07\\A-K:1\\12:30.jpg", "1:x", ":x", "a\\b:c", "S01\\C:x"}) {
    EXPECT_FALSE(IsUnsafeOutsideName(name)) << name;
    auto joined = ConfinedJoin("/srv/store", name);
    ASSERT_TRUE(joined) << name;
    EXPECT_TRUE(IsUnder("/srv/store", *joined)) << name;
  }
}

TEST(Paths, PrintableNameKeepsTheWholeName) {
  EXPECT_EQ(PrintableName(std::string("ab\0c.jpg", 8)), "ab\\x00c.jpg");
  EXPECT_EQ(PrintableName("a\nb\x7F"), "a\\x0Ab\\x7F");
  EXPECT_EQ(PrintableName("S01-U07\\中文:1.jpg"), "S01-U07\\中文:1.jpg");
}

TEST(Paths, AcceptedNamesStayUnderRoot) {
  // "..x" and "y.." are accepted because only a part that is exactly ".." is refused, not one that
  // merely contains dots.
  for (const char* name : {"x.jpg", "S01-U07\\A-K123\\1.jpg", "a/b/c", "..x\\y..", "中文\\图.jpg"}) {
    auto joined = ConfinedJoin("/srv/store", name);
    ASSERT_TRUE(joined) << name;
    EXPECT_TRUE(IsUnder("/srv/store", *joined)) << name;
  }
  EXPECT_EQ(*ConfinedJoin("/srv/store/", "S\\A\\1.jpg"), std::filesystem::path("/srv/store/S/A/1.jpg"));
  // Empty and "." parts fall away; the root is kept as spelled.
  EXPECT_EQ(ConfinedJoin("/srv/store", "a//b/.\\c")->generic_string(), "/srv/store/a/b/c");
  EXPECT_EQ(ConfinedJoin("/srv/store", "")->generic_string(), "/srv/store");
  // With an empty root no separator is put before the first part, so the result stays relative
  // instead of becoming "/a/b".
  EXPECT_EQ(ConfinedJoin("", "a\\b")->generic_string(), "a/b");
  // A comparison of plain text prefixes would accept this one; by parts, the relative path is
  // "../storex/a", whose first part is "..".
  EXPECT_FALSE(IsUnder("/srv/store", "/srv/storex/a"));
}

TEST(Paths, RelativeWireNameHidesWhereTheStoreLies) {
  EXPECT_EQ(RelativeWireName("/srv/store", "/srv/store/S01-U07/A-K1/x.jpg.temp"), "S01-U07\\A-K1\\x.jpg.temp");
  EXPECT_EQ(RelativeWireName("/srv/store/", "/srv/store/uploaded/S/A/1.jpg"), "uploaded\\S\\A\\1.jpg");
  EXPECT_EQ(RelativeWireName("/srv/store", "/etc/passwd"), "passwd");
  EXPECT_EQ(RelativeWireName("/srv/store", "/srv/storex/a"), "a");
  EXPECT_EQ(RelativeWireName("/srv/store", "/srv/store/a\nb"), "a\\x0Ab");
}

// Every service names a failed file to its client the same way, and only below the
// storage directory.
TEST(Paths, FileErrorTextsNameTheFileBelowTheStorageDirectory) {
  // FileErrorText is given no root, so the directory has to be published before the loop. EXPECT
  // carries on after a mismatch, so the earlier value is still restored at the end.
  const std::string before = StorageDirSnapshot();
  PublishStorageDir("/srv/store/");
  struct Case {
    const char* File;
    const char* Text;
  } cases[] = {
      {"/srv/store/uploaded/S01-U07/A-K1/1.jpg", "Cannot open file \"uploaded\\S01-U07\\A-K1\\1.jpg\". Denied"},
      {"/srv/store/S01-U07/A-K1/1.jpg.temp", "Cannot open file \"S01-U07\\A-K1\\1.jpg.temp\". Denied"},
      {"/etc/passwd", "Cannot open file \"passwd\". Denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileErrorText("Cannot open file", c.File, "Denied"), c.Text) << c.File;
  EXPECT_EQ(NamedFileErrorText("Cannot read file", "thumbnail of AB12", "I/O error"),
            "Cannot read file \"thumbnail of AB12\". I/O error");
  PublishStorageDir(before);
}

TEST(Paths, WireAndTrailingForms) {
  EXPECT_EQ(WireDirFromParts({"S01-U07", "A-K123"}), "S01-U07\\A-K123\\");
  const std::string separator(1, static_cast<char>(std::filesystem::path::preferred_separator));
  EXPECT_EQ(WithTrailingSeparator("/srv/x"), "/srv/x" + separator);
  EXPECT_EQ(WithTrailingSeparator("/srv/x/"), "/srv/x/");
}

}  // namespace
}  // namespace picserver
