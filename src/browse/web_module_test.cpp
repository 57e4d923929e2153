/*
 * Checks the text handling beneath the routes: decoding path segments, cutting the path from a
 * target, matching If-None-Match and writing rows as JSON. The tests call free functions with
 * literal input, so they make no module and query no catalogue. Table-driven cases print the input
 * that failed.
 */
#include "browse/web_module.h"

#include <gtest/gtest.h>

#include "common/ole_date.h"

namespace picserver {
namespace {

// A plus sign stays a plus, hex digits work in either case, and %2F becomes a slash inside the
// segment.
TEST(DecodePathSegment, Escapes) {
  struct Case {
    const char* In;
    const char* Out;
  } cases[] = {
      {"plain", "plain"},   {"a%20b", "a b"},
      {"a+b", "a+b"},       {"%27", "'"},
      {"%e5%9b%be", "图"},  {"%E5%9B%BE.jpg", "图.jpg"},
      {"%2F..%2F", "/../"}, {"", ""},
      {"100%25", "100%"},   {"a%41b%42", "aAbB"},
      {"%41", "A"},
  };
  for (const auto& c : cases) {
    auto out = DecodePathSegment(c.In);
    ASSERT_TRUE(out) << c.In;
    EXPECT_EQ(*out, c.Out) << c.In;
  }
  // An escape cut short or holding a non-hex digit rejects the whole segment.
  for (const char* bad : {"%", "%2", "a%zz", "%g0", "abc%4"}) EXPECT_FALSE(DecodePathSegment(bad)) << bad;
}

// Whichever of ? and # comes first ends the path, so "/a#b?c" gives "/a". An escaped %3F ends
// nothing and stays undecoded.
TEST(PathOf, EndsAtTheQueryOrTheFragment) {
  struct Case {
    const char* Target;
    const char* Path;
  } cases[] = {
      {"/a/b", "/a/b"}, {"/a?b#c", "/a"}, {"/a#b?c", "/a"}, {"/a?", "/a"}, {"?x", ""}, {"", ""}, {"/%3F?x", "/%3F"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathOf(c.Target), c.Path) << c.Target;
}

// The quotes are required and case counts, so "0a1b" misses 0A1B. An unquoted list element is
// passed over without spoiling a later match.
TEST(IfNoneMatch, MatchesTheQuotedDigestStrongOrWeak) {
  const std::string digest = "0A1B";
  struct Case {
    const char* Field;
    bool Hit;
  } cases[] = {
      {"\"0A1B\"", true},  {"W/\"0A1B\"", true}, {"\"X\", \"0A1B\"", true}, {"*", true},
      {"\"0a1b\"", false}, {"0A1B", false},      {"\"0A1B", false},         {"\"X\",\"Y\"", false},
      {"", false},         {"\"0A1BC\"", false}, {"junk, \"0A1B\"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IfNoneMatchHits(c.Field, digest), c.Hit) << c.Field;
}

TEST(DataSetListJson, FieldsInTableOrderWithTypedValues) {
  PictureRecord row;
  row.F_AUTOID = "{A1}";
  row.F_FullName = "20240102030405.jpg";
  row.F_Hash = "ABCDEF";
  row.F_Size = 20480;
  row.F_Name = "n\"q";
  row.F_Action = "A";
  row.F_Datetime = EncodeOleDate({2024, 1, 2, 3, 4, 5, 67});
  row.F_BaseDir = "S01-U07\\A-K123\\";
  row.F_KeyID = "K123";
  row.F_UserID = "U07";
  row.F_ShopID = "S01";
  PictureRecord nulls;
  // Only these two fields come out as null; the row's other defaults are written as empty strings
  // and, for date 0, as 1899-12-30.
  nulls.NullMask = (1u << static_cast<int>(TPictureField::F_Name)) | (1u << static_cast<int>(TPictureField::F_Size));
  TDataSetList list;
  list.push_back({"key", TDataPacket{{row, nulls}}});
  EXPECT_EQ(DataSetListJson(list),
            R"({"result":[{"key":[)"
            R"({"F_AUTOID":"{A1}","F_FullName":"20240102030405.jpg","F_Hash":"ABCDEF","F_Size":20480,"F_Name":"n\"q",)"
            R"("F_Action":"A","F_Datetime":"2024-01-02T03:04:05.067","F_BaseDir":"S01-U07\\A-K123\\","F_KeyID":"K123",)"
            R"("F_UserID":"U07","F_ShopID":"S01"},)"
            R"({"F_AUTOID":"","F_FullName":"","F_Hash":"","F_Size":null,"F_Name":null,"F_Action":"",)"
            R"("F_Datetime":"1899-12-30T00:00:00.000","F_BaseDir":"","F_KeyID":"","F_UserID":"","F_ShopID":""}]}]})");
  EXPECT_EQ(DataSetListJson({{"all", {}}}), R"({"result":[{"all":[]}]})");
}

TEST(DataSetListJson, MalformedUtf8FromTheCatalogueDoesNotFailTheReply) {
  PictureRecord row;
  // The byte FF never occurs in UTF-8, so the reply must carry U+FFFD (EF BF BD) in its place.
  row.F_Name = "bad\xff";
  auto json = DataSetListJson({{"all", TDataPacket{{row}}}});
  EXPECT_NE(json.find("\"F_Name\":\"bad\xEF\xBF\xBD\""), std::string::npos) << json;
}

}  // namespace
}  // namespace picserver
