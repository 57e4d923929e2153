/*
 * Checks the text helpers with literal inputs, mostly at the edges of the encodings and with mixed
 * case or blanks.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace picserver {
namespace {

TEST(Text, Utf8Utf16RoundTrip) {
  for (std::string s : {"", "abc", "中文图片", "emoji 😀 x", "\x7f\xc2\x80"}) {
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s);
  }
  // Outside the first 65536 code points, so it needs a surrogate pair.
  EXPECT_EQ(Utf8ToUtf16("😀").size(), 2u);
}

TEST(Text, MalformedUtf8BecomesReplacementCharacter) {
  struct Case { std::string in; std::u16string out; };
  // The literal is split because a hex escape would otherwise take the "b" as another digit. The
  // cases that follow are a truncated, an overlong, a surrogate and an out-of-range sequence.
  for (const auto& c : std::vector<Case>{{"a\xff" "b", u"a\uFFFDb"},
                                         {"\xe4\xb8", u"\uFFFD"},
                                         {"\xc0\xaf", u"\uFFFD"},
                                         {"\xed\xa0\x80x", u"\uFFFDx"},
                                         {"\xf4\x90\x80\x80", u"\uFFFD"}}) {
    EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << c.in;
  }
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(Text, TrimCaseReplaceHex) {
  EXPECT_EQ(Trim("  a b \t\r\n"), "a b");
  EXPECT_TRUE(SameTextAscii("LC_Photolist", "lc_PHOTOLIST"));
  EXPECT_FALSE(SameTextAscii("test", "tes"));
  EXPECT_EQ(ReplaceAll("LC_PHOTOLIST x LC_PHOTOLIST", "LC_PHOTOLIST", "P2"), "P2 x P2");
  EXPECT_EQ(HexUpper("\x01\xab"), "01AB");
}

}  // namespace
}  // namespace picserver
