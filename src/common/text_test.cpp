/*
 * Checks the text helpers against fixed inputs with GoogleTest, largely through tables of input
 * and expected output. The expectations do not abort a test, so one failing row still lets the
 * later rows run.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace picserver {
namespace {

TEST(Text, Utf8Utf16RoundTrip) {
  // The last string holds U+007F and U+0080, the two sides of the step from one to two bytes.
  for (std::string s : {"", "abc", "中文图片", "emoji 😀 x", "\x7f\xc2\x80"}) {
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s);
  }
  // A code point above U+FFFF takes a surrogate pair.
  EXPECT_EQ(Utf8ToUtf16("😀").size(), 2u);
}

TEST(Text, MalformedUtf8BecomesReplacementCharacter) {
  struct Case {
    std::string in;
    std::u16string out;
  };
  // In order: a byte that cannot lead, a truncated sequence, an overlong slash, a surrogate and
  // 0x110000, just past the last code point. Each bad run yields a single replacement. The literal
  // is split after \xff because the b would otherwise be read as another hexadecimal digit.
  for (const auto& c : std::vector<Case>{{"a\xff"
                                          "b",
                                          u"a\uFFFDb"},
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

// What a server sends must not drive the terminal it is printed on.
TEST(Text, ControlCharactersAreEscapedAndOtherTextKept) {
  struct TCase {
    std::string In, Out;
  };
  // The explicit length 7 keeps the text after the embedded NUL. U+00A0, the first code point
  // after the C1 range, must stay as it is. The last row joins an overlong form, a surrogate and a
  // truncated sequence, all escaped byte by byte.
  for (const TCase& c : {TCase{"46011.5.jpg", "46011.5.jpg"},
                         {"S01-U07\\A-K1 图片", "S01-U07\\A-K1 图片"},
                         {"\x1b]0;owned\x07\x1b[31m", "\\x1B]0;owned\\x07\\x1B[31m"},
                         {std::string("a\0b\r\n\t\x7f", 7), "a\\x00b\\x0D\\x0A\\x09\\x7F"},
                         {"\xc2\x9b"
                          "2J \xc2\x85",
                          "\\u009B2J \\u0085"},  // C1 in UTF-8
                         {"\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80", "\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80"},
                         {"\x9b"
                          "2J",
                          "\\x9B2J"},  // a lone C1 byte
                         {"\xc0\x9b\xed\xa0\x80\xe2\x82", "\\xC0\\x9B\\xED\\xA0\\x80\\xE2\\x82"}}) {
    EXPECT_EQ(EscapeControls(c.In), c.Out) << c.In;
  }
}

}  // namespace
}  // namespace picserver
