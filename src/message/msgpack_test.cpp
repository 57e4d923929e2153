/*
 * Checks the message tree, its encoder and decoder and the streams beneath them against exact
 * bytes, values and exception types. A typical case fills a node through a path setter, Add or a
 * typed setter, encodes it, compares the bytes with a hex table, then decodes them and reads the
 * values back through the getters. Hex, ToHex, Concat and Text turn such tables into bytes and
 * back. The tests build their own trees and streams, and those that need files work under the
 * temporary directory and remove what they made.
 */
#include "message/msgpack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace picserver {
namespace {

// Reads the digits in pairs and ignores other characters, so "81 A1" gives the two bytes 81 and
// A1. A last digit without a partner is dropped.
TBytes Hex(std::string_view aText) {
  TBytes out;
  std::string digits;
  // The cast is needed because isxdigit is undefined for a negative char.
  for (char c : aText)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const TBytes& aBytes) {
  std::string out;
  // Two digits, a space and the terminator fill it exactly.
  char buffer[4];
  for (auto b : aBytes) {
    std::snprintf(buffer, sizeof buffer, "%02X ", b);
    out += buffer;
  }
  // Takes off the space behind the last byte; pop_back on an empty string would be undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

TBytes Concat(std::initializer_list<TBytes> aParts) {
  TBytes out;
  for (const auto& part : aParts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Takes the bytes as they are. A literal converts to a view up to its first zero byte, so texts
// with embedded zeros can't be given this way.
TBytes Text(std::string_view aText) { return TBytes(aText.begin(), aText.end()); }

// ---------------------------------------------------------------- paths

TEST(MsgPackPath, ForcePathObjectCreatesMapsAndReturnsTheSameNodeAgain) {
  TSimpleMsgPack root;
  // Both segments are missing and get created. cmd becomes a map by receiving a child, while the
  // last node stays without a type until something is set on it.
  auto* index = root.ForcePathObject("cmd.index");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(root.DataType(), TMsgPackType::mptMap);
  ASSERT_EQ(root.Count(), 1);
  EXPECT_EQ(root.Items(0).Name(), "cmd");
  EXPECT_EQ(root.Items(0).DataType(), TMsgPackType::mptMap);
  EXPECT_EQ(index->DataType(), TMsgPackType::mptUnknown);
  EXPECT_EQ(index->Name(), "index");
  EXPECT_EQ(index->Parent(), &root.Items(0));
  // A node without a value reads as 0 instead of raising.
  EXPECT_EQ(index->AsInteger(), 0);
  // The same address shows that the second call found the node; a second creation would also raise
  // the count below.
  EXPECT_EQ(root.ForcePathObject("cmd.index"), index);
  EXPECT_EQ(root.Items(0).Count(), 1);
}

TEST(MsgPackPath, InnerSegmentsMatchExactlyLastSegmentIgnoresCase) {
  TSimpleMsgPack root;
  auto& inner = root.Add("CMD");
  auto& index = inner.Add("index", std::int64_t{7});
  // One path per rule. "cmd.index" fails at its inner segment, yet "cmd" alone finds CMD because
  // there it is the last segment. "CMD." has nothing behind the delimiter, and "CMD.index.x" looks
  // for a child of a node that has none.
  struct Case {
    const char* Path;
    const TSimpleMsgPack* Expected;
  } cases[] = {
      {"CMD.INDEX", &index}, {"cmd.index", nullptr}, {"CMD.Index", &index},
      {"CMD/index", &index}, {"CMD\\index", &index}, {"cmd", &inner},
      {"CMD.", nullptr},     {"", nullptr},          {"CMD.index.x", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(root.GetO(c.Path), c.Expected) << c.Path;
}

TEST(MsgPackPath, DelimiterAtSegmentStartBelongsToTheSegment) {
  TSimpleMsgPack root;
  auto* a = root.ForcePathObject("a.b");
  // Dot, slash and backslash are the same delimiter, so these reach the node made above.
  EXPECT_EQ(root.ForcePathObject("a/b"), a);
  EXPECT_EQ(root.ForcePathObject("a\\b"), a);

  // The first dot ends "a". The second stands at the start of the next segment and therefore
  // belongs to its name, which becomes ".b".
  auto* dotB = root.ForcePathObject("a..b");
  ASSERT_NE(dotB, nullptr);
  EXPECT_EQ(dotB->Name(), ".b");
  EXPECT_EQ(dotB->Parent()->Name(), "a");

  auto* slashA = root.ForcePathObject("/a");
  ASSERT_NE(slashA, nullptr);
  EXPECT_EQ(slashA->Name(), "/a");
  EXPECT_EQ(slashA->Parent(), &root);

  TSimpleMsgPack other;
  // The path is walked from the left, so "a" is already created when the missing last segment
  // makes the call return null. A caller that gets null may still have changed the tree.
  EXPECT_EQ(other.ForcePathObject("a."), nullptr);
  ASSERT_EQ(other.Count(), 1);
  EXPECT_EQ(other.Items(0).Name(), "a");
  EXPECT_EQ(other.ForcePathObject(""), nullptr);
  EXPECT_EQ(other.GetO(""), nullptr);
}

TEST(MsgPackPath, DuplicateNamesFirstWinsAndDeleteRemovesInOrder) {
  TSimpleMsgPack root;
  root.Add("x", std::int64_t{1});
  // Add appends without looking for the name, so both entries exist.
  root.Add("x", std::int64_t{2});
  EXPECT_EQ(root.Count(), 2);
  EXPECT_EQ(root.GetI("x"), 1);
  // Removes one match per call, the first; the second entry then answers to the name. The last
  // call returns false because nothing is left to match.
  EXPECT_TRUE(root.DeleteObject("x"));
  EXPECT_EQ(root.GetI("x"), 2);
  EXPECT_TRUE(root.DeleteObject("X"));
  EXPECT_FALSE(root.DeleteObject("x"));
  EXPECT_EQ(root.Count(), 0);
}

TEST(MsgPackPath, SetOReplacesInPlaceOrAppends) {
  TSimpleMsgPack root;
  root.Add("first");
  // Three children, so that the replaced one has a neighbour on both sides and a change of
  // position would show.
  auto& a = root.Add("a");
  a.Add("z", std::int64_t{0});
  a.Add("B", std::int64_t{1});
  a.Add("c", std::int64_t{2});
  auto node = std::make_unique<TSimpleMsgPack>();
  node->SetAsString("new");
  // Finds "B" without regard to case and puts the new node in its slot. The node takes its name
  // from the path, hence "b". The tree owns it afterwards and the returned pointer only refers to
  // it.
  auto* placed = root.SetO("a.b", std::move(node));
  ASSERT_NE(placed, nullptr);
  ASSERT_EQ(a.Count(), 3);
  EXPECT_EQ(&a.Items(1), placed);
  EXPECT_EQ(placed->Name(), "b");
  EXPECT_EQ(placed->Parent(), &a);
  EXPECT_EQ(root.GetS("a.b"), "new");
  EXPECT_EQ(a.Items(2).Name(), "c");

  auto appended = std::make_unique<TSimpleMsgPack>();
  appended->SetAsInteger(9);
  // With nothing to replace, the missing parent is created and the node appended.
  EXPECT_NE(root.SetO("q.r", std::move(appended)), nullptr);
  EXPECT_EQ(root.GetI("q.r"), 9);
  EXPECT_EQ(root.SetO("q.", std::make_unique<TSimpleMsgPack>()), nullptr);
}

TEST(MsgPackPath, GettersOfMissingPathsReadEmptyAndSettersForce) {
  TSimpleMsgPack root;
  EXPECT_EQ(root.GetS("no.such"), "");
  EXPECT_EQ(root.GetI("no.such"), 0);
  EXPECT_FALSE(root.GetB("no.such"));
  EXPECT_EQ(root.GetD("no.such"), 0.0);
  // Reading must not create the path. Were the getters built on ForcePathObject, the count would
  // be 1 here.
  EXPECT_EQ(root.Count(), 0);
  root.SetS("__result.msg", "好");
  root.SetI("__result.code", -5);
  root.SetB("__result.result", true);
  root.SetD("__result.rate", 2.5);
  EXPECT_EQ(root.GetS("__result.msg"), "好");
  EXPECT_EQ(root.GetI("__result.code"), -5);
  EXPECT_TRUE(root.GetB("__result.result"));
  EXPECT_EQ(root.GetD("__result.rate"), 2.5);
  // There is no node to take the value, so it is dropped, but "x" has been created on the way.
  root.SetS("x.", "ignored");
  EXPECT_EQ(root.GetO("x")->Count(), 0);
}

// ---------------------------------------------------------------- node rules

TEST(MsgPackNode, ClearKeepsNameAndAttachRulesKeepArrays) {
  TSimpleMsgPack root;
  auto& map = root.Add("m");
  map.Add("a", std::int64_t{1});
  map.Add("b", "x");
  // Type, value and children go; the name stays because it is the key of this entry in its parent.
  map.clear();
  EXPECT_EQ(map.DataType(), TMsgPackType::mptNull);
  EXPECT_EQ(map.Count(), 0);
  EXPECT_EQ(map.Name(), "m");
  EXPECT_TRUE(map.ValueBytes().empty());

  TSimpleMsgPack array;
  // An array stays an array when children are attached, even one with a name, whereas other nodes
  // turn into maps.
  array.DecodeFromBytes(Hex("90"));
  array.Add();
  array.Add("named");
  EXPECT_EQ(array.DataType(), TMsgPackType::mptArray);
  EXPECT_EQ(array.Count(), 2);

  TSimpleMsgPack text;
  text.SetAsString("ab");
  // Attaching a child makes the text node a map. "ab" is held as UTF-16, so its value has 4 bytes,
  // but the encoding shows only the map: 81, the key A1 6B and the value 01.
  text.Add("k", std::int64_t{1});
  EXPECT_EQ(text.DataType(), TMsgPackType::mptMap);
  EXPECT_EQ(text.ValueBytes().size(), 4u);  // the text stays, but is no longer encoded
  EXPECT_EQ(ToHex(text.EncodeToBytes()), "81 A1 6B 01");
}

// Nodes are recycled per thread: documents made on one thread and dropped on another,
// and threads ending with recycled nodes in hand, must neither mix up values nor leak
// (the sanitizer build checks the leaks and uses after free).
TEST(MsgPackNode, NodesMadeOnOneThreadAndDroppedOnAnother) {
  // One thread fills the slots and is joined before the next one starts, so the vector needs no
  // lock.
  std::vector<std::unique_ptr<TSimpleMsgPack>> made(200);
  std::thread maker([&] {
    for (std::size_t i = 0; i < made.size(); ++i) {
      made[i] = std::make_unique<TSimpleMsgPack>();
      made[i]->SetI("cmd.index", static_cast<std::int64_t>(i));
      made[i]->SetS("fileName", "f" + std::to_string(i));
    }
  });
  maker.join();
  std::thread dropper([&] {
    for (std::size_t i = 0; i < made.size(); ++i) {
      EXPECT_EQ(made[i]->GetI("cmd.index"), static_cast<std::int64_t>(i));
      // Dropped before the next document is made, so that its nodes are there to be reused.
      made[i].reset();
      TSimpleMsgPack again;  // takes its children from the nodes just dropped
      again.SetS("a.b", "x" + std::to_string(i));
      EXPECT_EQ(again.GetS("a.b"), "x" + std::to_string(i));
      // A reused node must come without the children and parent of its former life.
      EXPECT_EQ(again.GetO("a.b")->Count(), 0);
      EXPECT_EQ(again.GetO("a.b")->Parent(), again.GetO("a"));
    }
  });
  dropper.join();
}

TEST(MsgPackNode, ItemsOutOfRangeRaises) {
  TSimpleMsgPack root;
  root.Add();
  EXPECT_NO_THROW(root.Items(0));
  EXPECT_THROW(root.Items(1), std::out_of_range);
  // The index is signed, so a negative one has to be refused as well.
  EXPECT_THROW(root.Items(-1), std::out_of_range);
}

TEST(MsgPackNode, ValueBytesByType) {
  TSimpleMsgPack node;
  // Value bytes are the form in memory: UTF-16 text and numbers with the low byte first. The
  // encoded form differs, with UTF-8 text and the high byte first.
  node.SetAsString("A中");
  EXPECT_EQ(ToHex(node.AsBytes()), "41 00 2D 4E");
  node.SetAsInteger(-2);
  EXPECT_EQ(ToHex(node.AsBytes()), "FE FF FF FF FF FF FF FF");
  node.SetAsBoolean(true);
  EXPECT_EQ(ToHex(node.AsBytes()), "01");
  node.SetAsFloat(1.5);
  EXPECT_EQ(ToHex(node.AsBytes()), "00 00 00 00 00 00 F8 3F");
  node.SetAsSingle(1.5f);
  EXPECT_EQ(ToHex(node.AsBytes()), "00 00 C0 3F");
  node.SetAsDateTime(1.0);
  EXPECT_EQ(ToHex(node.AsBytes()), "00 00 00 00 00 00 F0 3F");
  // An empty text has no bytes but keeps its type, which tells it from a node without a value.
  node.SetAsString("");
  EXPECT_TRUE(node.AsBytes().empty());
  EXPECT_EQ(node.DataType(), TMsgPackType::mptString);
  // Self-assignment through a view of the node's own value.
  TBytes big(100, 7);
  node.SetAsBytes(big);
  // The source lies inside the storage being replaced. It has to be taken before the old block is
  // let go, or the copy would read freed memory; 100 bytes less the 10 skipped leave 90.
  node.SetAsBytes(node.ValueBytes().subspan(10));
  EXPECT_EQ(node.AsBytes(), TBytes(90, 7));
}

// ---------------------------------------------------------------- conversions

struct TConversionCase {
  // One stored value together with what the getters must return for it.
  const char* Label;
  std::function<void(TSimpleMsgPack&)> Set;
  std::string Text;
  // Anything but 0 only where an integer is stored; the integer getter converts no other type.
  std::int64_t Integer;
  bool Boolean;
  double Float;
};

TEST(MsgPackConvert, GettersByStoredType) {
  // Text reads as a number with blanks around it, but not in hex or as "inf". As a boolean it is
  // true for "TRUE" or a number other than 0, while stored floats, singles and dates read false
  // even when not 0. Dates show only the parts they have: 0.5 just a time, 1.0 just a day,
  // 45000.25 both.
  const TConversionCase cases[] = {
      {"text 12", [](auto& n) { n.SetAsString("12"); }, "12", 0, true, 12.0},
      {"text yes", [](auto& n) { n.SetAsString("yes"); }, "yes", 0, false, 0.0},
      {"text TRUE", [](auto& n) { n.SetAsString("TRUE"); }, "TRUE", 0, true, 0.0},
      {"text false", [](auto& n) { n.SetAsString("false"); }, "false", 0, false, 0.0},
      {"text 0.0", [](auto& n) { n.SetAsString("0.0"); }, "0.0", 0, false, 0.0},
      {"text -1.5e2", [](auto& n) { n.SetAsString(" -1.5e2 "); }, " -1.5e2 ", 0, true, -150.0},
      {"text 0x10", [](auto& n) { n.SetAsString("0x10"); }, "0x10", 0, false, 0.0},
      {"text inf", [](auto& n) { n.SetAsString("inf"); }, "inf", 0, false, 0.0},
      {"integer 5", [](auto& n) { n.SetAsInteger(5); }, "5", 5, true, 5.0},
      {"integer -9", [](auto& n) { n.SetAsInteger(-9); }, "-9", -9, true, -9.0},
      {"integer 0", [](auto& n) { n.SetAsInteger(0); }, "0", 0, false, 0.0},
      {"boolean true", [](auto& n) { n.SetAsBoolean(true); }, "True", 0, true, 1.0},
      {"boolean false", [](auto& n) { n.SetAsBoolean(false); }, "False", 0, false, 0.0},
      {"float 5.0", [](auto& n) { n.SetAsFloat(5.0); }, "5", 0, false, 5.0},
      {"single 0.1", [](auto& n) { n.SetAsSingle(0.1f); }, "0.1", 0, false, static_cast<double>(0.1f)},
      {"date 0.5", [](auto& n) { n.SetAsDateTime(0.5); }, "12:00:00.000", 0, false, 0.5},
      {"date 1.0", [](auto& n) { n.SetAsDateTime(1.0); }, "1899-12-31", 0, false, 1.0},
      {"date 45000.25", [](auto& n) { n.SetAsDateTime(45000.25); }, "2023-03-15 06:00:00.000", 0, false, 45000.25},
      {"binary",
       [](auto& n) {
         n.SetAsBytes(TBytes{0x0A, 0xFF});
       },
       "0AFF", 0, false, 0.0},
      {"empty binary", [](auto& n) { n.SetAsBytes(TBytes{}); }, "", 0, false, 0.0},
      {"null", [](auto& n) { n.clear(); }, "", 0, false, 0.0},
      {"unknown", [](auto&) {}, "", 0, false, 0.0},
  };
  for (const auto& c : cases) {
    TSimpleMsgPack node;
    c.Set(node);
    EXPECT_EQ(node.AsString(), c.Text) << c.Label;
    EXPECT_EQ(node.AsInteger(), c.Integer) << c.Label;
    EXPECT_EQ(node.AsBoolean(), c.Boolean) << c.Label;
    EXPECT_DOUBLE_EQ(node.AsFloat(), c.Float) << c.Label;
    EXPECT_FLOAT_EQ(node.AsSingle(), static_cast<float>(c.Float)) << c.Label;
  }
}

TEST(MsgPackConvert, PathGettersOnTextTwelve) {
  TSimpleMsgPack root;
  root.SetS("v", "12");
  EXPECT_EQ(root.GetI("v"), 0);
  EXPECT_EQ(root.GetD("v"), 12.0);
  EXPECT_TRUE(root.GetB("v"));
  // Replaces the value in the node found by the path, so nothing of "12" may remain to make it
  // true.
  root.SetS("v", "yes");
  EXPECT_FALSE(root.GetB("v"));
}

TEST(MsgPackConvert, GeneralNumberFormat) {
  // Doubles show up to 15 significant digits without trailing zeros. 123456789012345 just fits;
  // one digit more switches to an exponent and rounds, giving 1.23456789012346E15. On the small
  // side 0.00001 is still written out and 0.000001 becomes 1E-6.
  const std::pair<double, const char*> doubles[] = {
      {0.0, "0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {123456789012345.0, "123456789012345"},
      {1234567890123456.0, "1.23456789012346E15"},
      {1e20, "1E20"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1E-6"},
      {-1.5e-7, "-1.5E-7"},
      {100.0, "100"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {std::nan(""), "NAN"},
  };
  for (const auto& [value, text] : doubles) {
    TSimpleMsgPack node;
    node.SetAsFloat(value);
    EXPECT_EQ(node.AsString(), text) << value;
  }
  // Singles keep 7 digits: 1234567 is written out, while 16777216 has eight and becomes
  // 1.677722E7.
  const std::pair<float, const char*> singles[] = {
      {1.5f, "1.5"}, {0.1f, "0.1"}, {1.0f / 3, "0.3333333"}, {1234567.0f, "1234567"}, {16777216.0f, "1.677722E7"},
      {1e8f, "1E8"},
  };
  for (const auto& [value, text] : singles) {
    TSimpleMsgPack node;
    node.SetAsSingle(value);
    EXPECT_EQ(node.AsString(), text) << value;
  }
}

TEST(MsgPackConvert, DateTimeFromTextAndNumbers) {
  // Day 1 is 1899-12-31 and the fraction is the time, so 06:00 adds 0.25. A day or hour that does
  // not exist gives 0 like any other text that is no date, without raising.
  const std::pair<const char*, double> texts[] = {
      {"1899-12-31", 1.0},
      {"2023-03-15 06:00:00.000", 45000.25},
      {"2023-03-15 06:00", 45000.25},
      {"12:00:00.000", 0.5},
      {"06:00", 0.25},
      {"2023-02-30", 0.0},
      {"not a date", 0.0},
      {"25:00", 0.0},
  };
  for (const auto& [text, value] : texts) {
    TSimpleMsgPack node;
    node.SetAsString(text);
    // The tolerance is about 86 microseconds, as the unit is one day.
    EXPECT_NEAR(node.AsDateTime(), value, 1e-9) << text;
  }
  TSimpleMsgPack node;
  // Integers and floats count as days. A boolean does not: true gives 0 here, although it reads as
  // 1.0 through AsFloat.
  node.SetAsInteger(3);
  EXPECT_EQ(node.AsDateTime(), 3.0);
  node.SetAsSingle(1.5f);
  EXPECT_EQ(node.AsDateTime(), 1.5);
  node.SetAsBoolean(true);
  EXPECT_EQ(node.AsDateTime(), 0.0);
}

TEST(MsgPackConvert, MalformedUtf8BecomesReplacementCharacter) {
  TSimpleMsgPack node;
  // The literal is split because the b would otherwise be read as part of the hex escape. The
  // length 5 covers a, FF, b, E4 and B8.
  node.SetAsString(
      std::string("a\xFF"
                  "b\xE4\xB8",
                  5));
  // The stray FF becomes one replacement character, and so does the cut sequence E4 B8 as a whole,
  // not one for each of its bytes.
  EXPECT_EQ(node.AsString(), "a\uFFFDb\uFFFD");
  EXPECT_EQ(ToHex(node.AsBytes()), "61 00 FD FF 62 00 FD FF");
  // Names pass through the same replacement as texts.
  node.SetName("k\xC0");
  EXPECT_EQ(node.Name(), "k\uFFFD");
}

// ---------------------------------------------------------------- variants

TEST(MsgPackVariant, GetAndSet) {
  TSimpleMsgPack root;
  root.Add("s", "text");
  root.Add("i", std::int64_t{-3});
  root.Add("b", TBytes{1, 2});
  root.SetB("t", true);
  root.SetD("f", 0.5);
  root.ForcePathObject("d")->SetAsDateTime(2.0);
  // A map becomes an array of its children's values in their order; the names are lost.
  const auto value = root.AsVariant();
  ASSERT_EQ(value.Kind(), TVariantKind::Array);
  const std::vector<TVariant> expected = {TVariant("text"),       TVariant(std::int64_t{-3}),
                                          TVariant(TBytes{1, 2}), TVariant(true),
                                          TVariant(0.5),          TVariant::Date(2.0)};
  EXPECT_EQ(value.AsArray(), expected);

  TSimpleMsgPack unknown;
  // A node without a type and a null node have no variant form, so both raise.
  EXPECT_THROW(unknown.AsVariant(), EMsgPackConvertError);
  unknown.clear();
  try {
    unknown.AsVariant();
    // Reached only when nothing was thrown; FAIL records that and leaves the test.
    FAIL();
  } catch (const EMsgPackConvertError& error) {
    EXPECT_STREQ(error.what(), "type to convert not support!。");
  }

  struct SetCase {
    TVariant Value;
    TMsgPackType Type;
    std::string Text;
  } sets[] = {
      {TVariant(std::uint8_t{200}), TMsgPackType::mptInteger, "200"},
      {TVariant(std::int16_t{-7}), TMsgPackType::mptInteger, "-7"},
      {TVariant(std::uint64_t{1} << 63), TMsgPackType::mptInteger, "-9223372036854775808"},
      {TVariant(1.25f), TMsgPackType::mptFloat, "1.25"},
      {TVariant::Currency(12345), TMsgPackType::mptFloat, "1.2345"},
      {TVariant::Date(1.0), TMsgPackType::mptDateTime, "1899-12-31"},
      {TVariant("中文"), TMsgPackType::mptString, "中文"},
      {TVariant(false), TMsgPackType::mptBoolean, "False"},
      {TVariant(TBytes{0xAB}), TMsgPackType::mptBinary, "AB"},
  };
  for (const auto& c : sets) {
    TSimpleMsgPack node;
    node.SetAsVariant(c.Value);
    EXPECT_EQ(node.DataType(), c.Type) << c.Text;
    EXPECT_EQ(node.AsString(), c.Text);
  }
  for (const auto& bad : {TVariant(), TVariant::Null(), TVariant::Object()}) {
    TSimpleMsgPack node;
    EXPECT_THROW(node.SetAsVariant(bad), EMsgPackConvertError);
  }

  TSimpleMsgPack array;
  array.Add("old");
  // The old child is replaced by the two elements, which get empty names.
  array.SetAsVariant(TVariant(std::vector<TVariant>{TVariant(std::int64_t{1}), TVariant("two")}));
  EXPECT_EQ(array.DataType(), TMsgPackType::mptMap);  // a map stays a map
  ASSERT_EQ(array.Count(), 2);
  EXPECT_EQ(array.Items(1).AsString(), "two");
  EXPECT_EQ(array.Items(1).Name(), "");
  // A node that was no map becomes an array, as its header 91 shows.
  TSimpleMsgPack fresh;
  fresh.SetAsVariant(TVariant(std::vector<TVariant>{TVariant(true)}));
  EXPECT_EQ(fresh.DataType(), TMsgPackType::mptArray);
  EXPECT_EQ(ToHex(fresh.EncodeToBytes()), "91 C3");
}

// ---------------------------------------------------------------- byte blocks

class MsgPackFiles : public ::testing::Test {
 protected:
  // The random part of the name keeps test processes that run at the same time out of each other's
  // files.
  void SetUp() override {
    FDirectory = std::filesystem::temp_directory_path() /
                 ("msgpack_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                  std::to_string(std::random_device{}()));
    std::filesystem::create_directories(FDirectory);
  }
  // Also runs after a failed test. Streams on these files have to be closed by then, or Windows
  // refuses to remove them.
  void TearDown() override { std::filesystem::remove_all(FDirectory); }
  std::filesystem::path FDirectory;
};

TEST_F(MsgPackFiles, StreamAndFileRoundTrips) {
  TMemoryStream stream(Text("0123456789"));
  TSimpleMsgPack node;
  stream.SetPosition(2);
  // Takes 3 bytes from position 2 and leaves the stream at 5.
  node.LoadBinaryFromStream(stream, 3);
  EXPECT_EQ(node.DataType(), TMsgPackType::mptBinary);
  EXPECT_EQ(node.AsBytes(), Text("234"));
  EXPECT_EQ(stream.Position(), 5u);
  node.LoadBinaryFromStream(stream, 0);  // rewinds and takes everything
  EXPECT_EQ(node.AsBytes(), Text("0123456789"));

  stream.SetPosition(8);
  // Only two bytes are left of the four asked for. The node is changed despite the exception: it
  // has the requested size, with the bytes that were read in front and zeros behind.
  EXPECT_THROW(node.LoadBinaryFromStream(stream, 4), EStreamReadError);
  EXPECT_EQ(node.DataType(), TMsgPackType::mptBinary);
  EXPECT_EQ(node.AsBytes(), (TBytes{'8', '9', 0, 0}));

  TMemoryStream out;
  node.SetAsString("ab");
  // Writes the value bytes as they are in memory, without a MessagePack header, hence UTF-16.
  node.SaveBinaryToStream(out);
  EXPECT_EQ(ToHex(TBytes(out.View().begin(), out.View().end())), "61 00 62 00");

  const auto file = FDirectory / "block.bin";
  node.SetAsBytes(Text("first content"));
  node.SaveBinaryToFile(file);
  // Shorter than the first content on purpose: writing over the old file would leave "2ndst
  // content".
  node.SetAsBytes(Text("2nd"));
  node.SaveBinaryToFile(file);  // replaces, does not overwrite in place
  TSimpleMsgPack loaded;
  loaded.LoadBinaryFromFile(file);
  EXPECT_EQ(loaded.AsBytes(), Text("2nd"));
  EXPECT_EQ(loaded.DataType(), TMsgPackType::mptBinary);

  TSimpleMsgPack untouched;
  untouched.SetAsInteger(4);
  // A missing file is passed over and the node keeps its value, whereas a path that exists but
  // can't be opened as a file, such as the directory below, raises.
  untouched.LoadBinaryFromFile(FDirectory / "missing.bin");
  EXPECT_EQ(untouched.AsInteger(), 4);
  EXPECT_THROW(node.SaveBinaryToFile(FDirectory / "no" / "dir.bin"), EFileCreateError);
  EXPECT_THROW(loaded.LoadBinaryFromFile(FDirectory), EFileOpenError);
}

// ---------------------------------------------------------------- encoding tables

struct TEncodeCase {
  const char* Label;
  // Applied to a fresh node.
  std::function<void(TSimpleMsgPack&)> Build;
  // Used in both directions: as the expected encoding and as the input of the decoder.
  TBytes Bytes;
};

TEST(MsgPackEncode, BytesOfEachFormAndBack) {
  const std::string text31(31, 'x'), text32(32, 'y'), text256(256, 'z');
  // Values sit on both sides of a change of form. From 0 up the unsigned codes are used, so 128 is
  // CC 80. Below 0 the lowest value of a width takes the next wider form: -127 is D0 81, but -128
  // is D1 FF 80, and likewise at 16 and 32 bits.
  const std::vector<TEncodeCase> cases = {
      {"empty document", [](auto&) {}, Hex("C0")},
      {"result true", [](auto& n) { n.SetB("__result.result", true); },
       Concat({Hex("81 A8"), Text("__result"), Hex("81 A6"), Text("result"), Hex("C3")})},
      {"127", [](auto& n) { n.SetAsInteger(127); }, Hex("7F")},
      {"128", [](auto& n) { n.SetAsInteger(128); }, Hex("CC 80")},
      {"255", [](auto& n) { n.SetAsInteger(255); }, Hex("CC FF")},
      {"256", [](auto& n) { n.SetAsInteger(256); }, Hex("CD 01 00")},
      {"65535", [](auto& n) { n.SetAsInteger(65535); }, Hex("CD FF FF")},
      {"65536", [](auto& n) { n.SetAsInteger(65536); }, Hex("CE 00 01 00 00")},
      {"4294967295", [](auto& n) { n.SetAsInteger(4294967295LL); }, Hex("CE FF FF FF FF")},
      {"4294967296", [](auto& n) { n.SetAsInteger(4294967296LL); }, Hex("CF 00 00 00 01 00 00 00 00")},
      {"int64 max", [](auto& n) { n.SetAsInteger(INT64_MAX); }, Hex("CF 7F FF FF FF FF FF FF FF")},
      {"-1", [](auto& n) { n.SetAsInteger(-1); }, Hex("FF")},
      {"-32", [](auto& n) { n.SetAsInteger(-32); }, Hex("E0")},
      {"-33", [](auto& n) { n.SetAsInteger(-33); }, Hex("D0 DF")},
      {"-127", [](auto& n) { n.SetAsInteger(-127); }, Hex("D0 81")},
      {"-128", [](auto& n) { n.SetAsInteger(-128); }, Hex("D1 FF 80")},
      {"-32767", [](auto& n) { n.SetAsInteger(-32767); }, Hex("D1 80 01")},
      {"-32768", [](auto& n) { n.SetAsInteger(-32768); }, Hex("D2 FF FF 80 00")},
      {"-2147483647", [](auto& n) { n.SetAsInteger(-2147483647LL); }, Hex("D2 80 00 00 01")},
      {"-2147483648", [](auto& n) { n.SetAsInteger(-2147483648LL); }, Hex("D3 FF FF FF FF 80 00 00 00")},
      {"int64 min", [](auto& n) { n.SetAsInteger(INT64_MIN); }, Hex("D3 80 00 00 00 00 00 00 00")},
      {"empty text", [](auto& n) { n.SetAsString(""); }, Hex("A0")},
      {"31 bytes", [&](auto& n) { n.SetAsString(text31); }, Concat({Hex("BF"), Text(text31)})},
      {"32 bytes", [&](auto& n) { n.SetAsString(text32); }, Concat({Hex("D9 20"), Text(text32)})},
      {"256 bytes", [&](auto& n) { n.SetAsString(text256); }, Concat({Hex("DA 01 00"), Text(text256)})},
      {"U+4E2D", [](auto& n) { n.SetAsString("中"); }, Hex("A3 E4 B8 AD")},
      {"emoji", [](auto& n) { n.SetAsString("😀"); }, Hex("A4 F0 9F 98 80")},
      {"false", [](auto& n) { n.SetAsBoolean(false); }, Hex("C2")},
      {"true", [](auto& n) { n.SetAsBoolean(true); }, Hex("C3")},
      {"float 1.5", [](auto& n) { n.SetAsFloat(1.5); }, Hex("CB 3F F8 00 00 00 00 00 00")},
      {"single 1.5", [](auto& n) { n.SetAsSingle(1.5f); }, Hex("CA 3F C0 00 00")},
      {"empty bytes", [](auto& n) { n.SetAsBytes(TBytes{}); }, Hex("C4 00")},
      {"two bytes",
       [](auto& n) {
         n.SetAsBytes(TBytes{1, 2});
       },
       Hex("C4 02 01 02")},
      {"array",
       [](auto& n) {
         n.SetAsVariant(TVariant(std::vector<TVariant>{TVariant(std::int64_t{1}), TVariant(std::int64_t{2})}));
       },
       Hex("92 01 02")},
      {"map of one text", [](auto& n) { n.Add("1", "a"); }, Hex("81 A1 31 A1 61")},
      {"null child", [](auto& n) { n.Add("n").clear(); }, Hex("81 A1 6E C0")},
  };
  for (const auto& c : cases) {
    TSimpleMsgPack node;
    c.Build(node);
    EXPECT_EQ(ToHex(node.EncodeToBytes()), ToHex(c.Bytes)) << c.Label;
    // The size is computed apart from writing, so the two must agree for each form.
    EXPECT_EQ(node.EncodedSize(), c.Bytes.size()) << c.Label;
    TMemoryStream stream;
    node.EncodeToStream(stream);
    EXPECT_EQ(ToHex(TBytes(stream.View().begin(), stream.View().end())), ToHex(c.Bytes)) << c.Label;

    TSimpleMsgPack decoded;
    decoded.DecodeFromBytes(c.Bytes);
    EXPECT_EQ(ToHex(decoded.EncodeToBytes()), ToHex(c.Bytes)) << c.Label;
    // A node never set is encoded as nil and comes back as null; the other types must survive the
    // round trip.
    EXPECT_EQ(decoded.DataType(), node.DataType() == TMsgPackType::mptUnknown ? TMsgPackType::mptNull : node.DataType())
        << c.Label;
    EXPECT_EQ(decoded.AsString(), node.AsString()) << c.Label;
  }
}

TEST(MsgPackEncode, ContainerAndBinaryHeaderWidths) {
  auto mapOf = [](int aCount) {
    TSimpleMsgPack node;
    // The same key again and again is fine, because Add does not look for duplicates and the
    // header counts entries.
    for (int i = 0; i < aCount; ++i) node.Add("k", std::int64_t{i % 100});
    return node.EncodeToBytes();
  };
  auto prefix = [](const TBytes& aBytes, std::size_t aCount) {
    return ToHex(TBytes(aBytes.begin(), aBytes.begin() + aCount));
  };
  // 15 is the last count that fits into the first byte.
  EXPECT_EQ(mapOf(15)[0], 0x8F);
  EXPECT_EQ(prefix(mapOf(16), 3), "DE 00 10");
  EXPECT_EQ(prefix(mapOf(65535), 3), "DE FF FF");
  EXPECT_EQ(prefix(mapOf(65536), 5), "DF 00 01 00 00");

  auto arrayOf = [](int aCount) {
    TSimpleMsgPack node;
    node.DecodeFromBytes(Hex("90"));
    for (int i = 0; i < aCount; ++i) node.Add().SetAsInteger(1);
    return node.EncodeToBytes();
  };
  EXPECT_EQ(arrayOf(15)[0], 0x9F);
  EXPECT_EQ(prefix(arrayOf(16), 3), "DC 00 10");
  // 70000 is hex 11170, written high byte first.
  EXPECT_EQ(prefix(arrayOf(70000), 5), "DD 00 01 11 70");

  auto binaryOf = [](std::size_t aSize) {
    TSimpleMsgPack node;
    node.SetAsBytes(TBytes(aSize, 0x5A));
    auto bytes = node.EncodeToBytes();
    // The header takes 2 bytes up to 255, 3 up to 65535 and 5 beyond.
    EXPECT_EQ(bytes.size(), aSize + (aSize <= 255 ? 2 : aSize <= 65535 ? 3 : 5));
    return ToHex(TBytes(bytes.begin(), bytes.begin() + std::min<std::size_t>(5, bytes.size())));
  };
  // Two bytes print as five characters and three bytes as eight.
  EXPECT_EQ(binaryOf(255).substr(0, 5), "C4 FF");
  EXPECT_EQ(binaryOf(256).substr(0, 8), "C5 01 00");
  EXPECT_EQ(binaryOf(65536), "C6 00 01 00 00");
}

TEST(MsgPackEncode, DateTimeEncodesAsFloat64OfItsDayCount) {
  TSimpleMsgPack node;
  node.SetAsDateTime(1.5);
  EXPECT_EQ(ToHex(node.EncodeToBytes()), "CB 3F F8 00 00 00 00 00 00");
  TSimpleMsgPack back;
  back.DecodeFromBytes(node.EncodeToBytes());
  // Nothing in the bytes marks a date, so the type is lost. AsDateTime still gives the day count,
  // because a float is read as days.
  EXPECT_EQ(back.DataType(), TMsgPackType::mptFloat);
  EXPECT_EQ(back.AsDateTime(), 1.5);
}

TEST(MsgPackEncode, EncodeToStreamWritesAtThePositionWithoutTruncating) {
  TMemoryStream stream(Text("ABCDEFGH"));
  // The one byte 01 takes the place of the C; the rest behind it must stay.
  stream.SetPosition(2);
  TSimpleMsgPack node;
  node.SetAsInteger(1);
  node.EncodeToStream(stream);
  EXPECT_EQ(stream.Position(), 3u);
  // Split because D, E and F are hex digits and would be read into the escape.
  EXPECT_EQ(TBytes(stream.View().begin(), stream.View().end()), Text("AB\x01"
                                                                     "DEFGH"));
  stream.SetPosition(stream.Size());
  node.SetAsString("zz");
  node.EncodeToStream(stream);
  EXPECT_EQ(TBytes(stream.View().begin(), stream.View().end()), Text("AB\x01"
                                                                     "DEFGH\xA2zz"));
}

// ---------------------------------------------------------------- decoding

TEST(MsgPackDecode, ExamplesReadAsTheTablesSay) {
  // One node takes the inputs in turn, and each decode has to replace both type and value of the
  // one before.
  TSimpleMsgPack node;
  node.DecodeFromBytes(Hex("CB 3F F8 00 00 00 00 00 00"));
  EXPECT_EQ(node.DataType(), TMsgPackType::mptFloat);
  EXPECT_EQ(node.AsFloat(), 1.5);
  node.DecodeFromBytes(Hex("CA 3F C0 00 00"));
  EXPECT_EQ(node.DataType(), TMsgPackType::mptSingle);
  EXPECT_EQ(node.AsSingle(), 1.5f);
  // A form wider than needed is accepted; encoding it again gives the shortest one, FF.
  node.DecodeFromBytes(Hex("D0 FF"));
  EXPECT_EQ(node.AsInteger(), -1);
  EXPECT_EQ(ToHex(node.EncodeToBytes()), "FF");
  node.DecodeFromBytes(Hex("CC FF"));
  EXPECT_EQ(node.AsInteger(), 255);
  // Too large for a signed value, so the bits are kept and read as -2.
  node.DecodeFromBytes(Hex("CF FF FF FF FF FF FF FF FE"));
  EXPECT_EQ(node.AsInteger(), -2);
  node.DecodeFromBytes(Hex("D9 00"));
  EXPECT_EQ(node.DataType(), TMsgPackType::mptString);
  EXPECT_EQ(node.AsString(), "");

  TSimpleMsgPack map;
  // Keys need not be texts: the integer 1 becomes the name "1" and can be used in a path.
  map.DecodeFromBytes(Hex("81 01 A1 61"));
  ASSERT_EQ(map.Count(), 1);
  EXPECT_EQ(map.Items(0).Name(), "1");
  EXPECT_EQ(map.GetS("1"), "a");

  TSimpleMsgPack keys;
  // Three entries: a nil key becomes the empty name, a true key "True", and the third is the text
  // "K1".
  keys.DecodeFromBytes(Hex("83 C0 01 C3 02 A2 4B 31 03"));
  EXPECT_EQ(keys.Items(0).Name(), "");
  EXPECT_EQ(keys.Items(1).Name(), "True");
  EXPECT_EQ(keys.GetI("k1"), 3);  // the last segment ignores case

  TSimpleMsgPack array;
  array.DecodeFromBytes(Hex("92 01 02"));
  EXPECT_EQ(array.DataType(), TMsgPackType::mptArray);
  EXPECT_EQ(array.Count(), 2);
  EXPECT_EQ(array.Items(1).AsInteger(), 2);
}

TEST(MsgPackDecode, PassedOverCodesConsumeOneByte) {
  TMemoryStream stream(Hex("C1 05"));
  TSimpleMsgPack node;
  // C1 is consumed without setting anything, and the 05 behind it is left for the next read.
  node.DecodeFromStream(stream);
  EXPECT_EQ(node.DataType(), TMsgPackType::mptUnknown);
  EXPECT_EQ(stream.Position(), 1u);

  TSimpleMsgPack map;
  // The value of "a" is C1. Reading goes on right behind it, so "b" still gets its 5, and the
  // entry "a" shows the text of its own key as its value.
  map.DecodeFromBytes(Hex("82 A1 61 C1 A1 62 05"));
  ASSERT_EQ(map.Count(), 2);
  EXPECT_EQ(map.Items(0).Name(), "a");
  EXPECT_EQ(map.Items(0).DataType(), TMsgPackType::mptString);
  EXPECT_EQ(map.GetS("a"), "a");
  EXPECT_EQ(map.GetI("b"), 5);

  // The extension codes are treated the same way: one byte is taken, what follows is not skipped
  // as payload, and the node keeps its 9.
  for (std::uint8_t code : {0xC1, 0xC7, 0xC8, 0xC9, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8}) {
    TSimpleMsgPack kept;
    kept.SetAsInteger(9);
    const TBytes input{code, 0x01};
    EXPECT_EQ(kept.DecodeFromBuffer(input), 1u) << int(code);
    EXPECT_EQ(kept.AsInteger(), 9) << int(code);
  }
}

TEST(MsgPackDecode, StreamStopsBehindTheFirstValue) {
  TMemoryStream stream(Hex("01 02"));
  TSimpleMsgPack node;
  node.DecodeFromStream(stream);
  EXPECT_EQ(node.AsInteger(), 1);
  EXPECT_EQ(stream.Position(), 1u);
  // A second call on the same stream takes the next value, so a stream can carry several in a row.
  node.DecodeFromStream(stream);
  EXPECT_EQ(node.AsInteger(), 2);
}

TEST(MsgPackDecode, ScalarIntoAMapKeepsChildrenAndContainersReplaceThem) {
  TSimpleMsgPack node;
  node.Add("a", std::int64_t{1});
  // A scalar changes the type but leaves the children attached; a container removes them before
  // reading its own, which is why "a" is gone below.
  node.DecodeFromBytes(Hex("05"));
  EXPECT_EQ(node.DataType(), TMsgPackType::mptInteger);
  EXPECT_EQ(node.Count(), 1);
  node.DecodeFromBytes(Hex("81 A1 62 02"));
  EXPECT_EQ(node.Count(), 1);
  EXPECT_EQ(node.GetI("b"), 2);
  EXPECT_EQ(node.GetO("a"), nullptr);
}

TEST(MsgPackDecode, MustFailTable) {
  std::vector<TBytes> nested(1, TBytes{});
  // 257 arrays, each inside the one before, are refused; 256 are the deepest nesting that decodes.
  TBytes deep(257, 0x91);
  deep.push_back(0x01);
  TBytes deepest(256, 0x91);
  deepest.push_back(0x01);
  // Inputs that end early and headers that promise more than follows. The huge counts must be
  // refused as decode errors; trying to allocate for them first could end in an exception of
  // another type.
  const std::pair<const char*, TBytes> cases[] = {
      {"empty input", {}},
      {"uint16 cut", Hex("CD 01")},
      {"int64 cut", Hex("D3 00 00")},
      {"float cut", Hex("CB 3F F8")},
      {"str8 without length", Hex("D9")},
      {"fixstr short", Hex("A3 61 62")},
      {"str32 huge", Hex("DB FF FF FF FF 61")},
      {"bin32 huge", Hex("C6 FF FF FF FF")},
      {"bin16 short", Hex("C5 00 10 01 02")},
      {"array32 huge", Hex("DD FF FF FF FF 01 02")},
      {"map32 huge", Hex("DF 7F FF FF FF")},
      {"fixmap value missing", Hex("81 A1 61")},
      {"fixarray short", Hex("93 01 02")},
      {"map count over bytes", Hex("83 A1 61 01 A1 62")},
      {"nesting 257", deep},
  };
  for (const auto& [label, bytes] : cases) {
    TSimpleMsgPack node;
    EXPECT_THROW(node.DecodeFromBytes(bytes), EMsgPackDecodeError) << label;
  }
  TSimpleMsgPack node;
  EXPECT_NO_THROW(node.DecodeFromBytes(deepest));
}

// A document may take MsgPackDecodeBudget of its input in memory: entries of two bytes
// each that cost a node apiece are refused, however legal, while requests of the
// protocol, long texts and large byte blocks decode.
TEST(MsgPackDecode, WideDocumentsStopAtTheirBudget) {
  // Builds a container with a 32-bit count, high byte first, and the same entry repeated. For a
  // map the entry holds key and value, so 200000 of them take just 400005 bytes.
  auto wide = [](std::uint8_t aCode, std::uint32_t aCount, std::initializer_list<std::uint8_t> aEntry) {
    TBytes bytes{aCode, static_cast<std::uint8_t>(aCount >> 24), static_cast<std::uint8_t>(aCount >> 16),
                 static_cast<std::uint8_t>(aCount >> 8), static_cast<std::uint8_t>(aCount)};
    for (std::uint32_t i = 0; i < aCount; ++i) bytes.insert(bytes.end(), aEntry);
    return bytes;
  };
  const std::pair<const char*, TBytes> refused[] = {
      {"map of empty keys and zeros", wide(0xDF, 200000, {0xA0, 0x00})},
      {"array of zeros", wide(0xDD, 400000, {0x00})},
      {"array of empty maps", wide(0xDD, 300000, {0x80})},
  };
  for (const auto& [label, bytes] : refused) {
    TSimpleMsgPack node;
    try {
      node.DecodeFromBytes(bytes);
      // Records the failure and goes on with the next input, where FAIL would leave the test.
      ADD_FAILURE() << label << " decoded";
    } catch (const EMsgPackDecodeError& e) {
      // The text tells this refusal from a decode error about cut or malformed input.
      EXPECT_NE(std::string(e.what()).find("too wide"), std::string::npos) << label << ": " << e.what();
    }
    TMemoryStream stream;
    stream.Write(bytes.data(), bytes.size());
    // Writing left the position at the end, so the stream is rewound before decoding.
    stream.SetPosition(0);
    EXPECT_THROW(node.DecodeFromStream(stream), EMsgPackDecodeError) << label;
  }

  TSimpleMsgPack request;
  request.SetI("cmd.index", 2);
  request.SetS("catalog", "S01-U07\\A-K123");
  request.SetS("fileName", "43466.5.jpg");
  request.SetI("start", 0);
  request.SetB("eof", true);
  request.SetS("note", std::string(100000, 'x'));
  // With the long text this makes up nearly all of the input, so the 1000 list nodes fit easily
  // into a budget that grows with the input length.
  request.Add("data", TBytes(1 << 20, 0x5A));
  request.Add("list").DecodeFromBytes(wide(0xDD, 1000, {0x01}));
  const TBytes encoded = request.EncodeToBytes();
  TSimpleMsgPack copied;
  EXPECT_NO_THROW(copied.DecodeFromBytes(encoded));
  EXPECT_EQ(copied.GetO("data")->ValueBytes().size(), std::size_t{1} << 20);
  EXPECT_EQ(copied.GetO("list")->Count(), 1000);

  TMemoryStream stream;
  stream.Write(encoded.data(), encoded.size());
  stream.SetPosition(0);
  TSimpleMsgPack shared;
  // Returns the memory charged against the budget. The 100000 letters of the note count twice, as
  // they are held in UTF-16.
  const std::size_t charged = shared.DecodeFromStream(stream);
  // Counted: the nodes and the long text; the shared block costs nothing of its own.
  EXPECT_GE(charged, 1000 * sizeof(TSimpleMsgPack) + 200000);
  // Less than the size of the data block alone, so the block can't have been counted.
  EXPECT_LT(charged, std::size_t{1} << 20);
  EXPECT_LE(charged, MsgPackDecodeBudget(encoded.size()));

  // The caller's budget takes the place of the default, both ways, on every decode path.
  const TBytes map = wide(0xDF, 200000, {0xA0, 0x00});
  // The first number is multiplied by the input length and the second added to it. This one grants
  // 256 bytes for each byte of input, enough for the map refused above.
  const TMsgPackBudget roomy{256, 0};
  TSimpleMsgPack node;
  EXPECT_NO_THROW(node.DecodeFromBytes(map, roomy));
  EXPECT_EQ(node.Count(), 200000);
  // Decodes into the node already holding 200000 entries; they are replaced, not charged on top.
  EXPECT_EQ(node.DecodeFromBuffer(map, roomy), map.size());
  TMemoryStream wideStream;
  wideStream.Write(map.data(), map.size());
  wideStream.SetPosition(0);
  EXPECT_LE(node.DecodeFromStream(wideStream, roomy), MsgPackDecodeBudget(map.size(), roomy));
  // 1000 bytes whatever the length of the input, too little even for the request that passed under
  // the default.
  const TMsgPackBudget tight{0, 1000};
  EXPECT_THROW(copied.DecodeFromBytes(encoded, tight), EMsgPackTooWide);
  stream.SetPosition(0);
  EXPECT_THROW(shared.DecodeFromStream(stream, tight), EMsgPackTooWide);
  // A factor too large for the arithmetic saturates instead of wrapping to a small budget.
  constexpr std::size_t kMax = static_cast<std::size_t>(-1);
  EXPECT_EQ(MsgPackDecodeBudget(kMax / 2, {4, 0}), kMax);
  EXPECT_EQ(MsgPackDecodeBudget(1, {1, kMax}), kMax);
  // 10 times 0 plus 5, the plain case beside the two that saturate.
  EXPECT_EQ(MsgPackDecodeBudget(10, {0, 5}), 5u);
}

TEST(MsgPackDecode, MalformedUtf8InTextsAndKeys) {
  TSimpleMsgPack node;
  // C3 and E2 announce continuation bytes, but 28 follows, so each becomes one replacement
  // character and the bracket survives. The A1 at the end continues nothing and becomes another.
  node.DecodeFromBytes(Hex("81 A2 C3 28 A3 E2 28 A1"));
  ASSERT_EQ(node.Count(), 1);
  EXPECT_EQ(node.Items(0).Name(), "\uFFFD(");
  EXPECT_EQ(node.Items(0).AsString(), "\uFFFD(\uFFFD");
  // Re-encoding writes well-formed UTF-8 only.
  EXPECT_EQ(ToHex(node.EncodeToBytes()), "81 A4 EF BF BD 28 A7 EF BF BD 28 EF BF BD");
}

TEST(MsgPackDecode, LargeByteBlocksShareTheStreamStorageUntilTheStreamChanges) {
  TSimpleMsgPack request;
  request.SetI("cmd.index", 2);
  // Large enough for the decoder to refer to the block in the stream instead of copying it.
  TBytes data(70000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  request.Add("data", data);
  request.Add("small", TBytes{1, 2, 3});

  TMemoryStream stream;
  request.EncodeToStream(stream);
  stream.SetPosition(0);
  TSimpleMsgPack decoded;
  decoded.DecodeFromStream(stream);
  const auto view = decoded.GetO("data")->ValueBytes();
  // The view lies inside the stream's own storage, which shows that nothing was copied.
  EXPECT_GE(view.data(), stream.Data());
  EXPECT_LT(view.data(), stream.Data() + stream.Size());

  // Reusing the stream as the reply buffer must leave the decoded block alone.
  stream.Clear();
  // Longer than the block, so that stale references into the stream would read EE.
  TBytes junk(stream.Size() + 100000, 0xEE);
  stream.Write(junk.data(), junk.size());
  EXPECT_EQ(decoded.GetO("data")->AsBytes(), data);
  stream.Clear();
  // Writes into the stream the block was decoded from, while the node still refers to the old
  // storage.
  decoded.EncodeToStream(stream);
  TSimpleMsgPack again;
  again.DecodeFromBytes(stream.View());
  EXPECT_EQ(again.GetO("data")->AsBytes(), data);
  EXPECT_EQ(again.GetO("small")->AsBytes(), (TBytes{1, 2, 3}));
  EXPECT_EQ(again.GetI("cmd.index"), 2);
}

// Bytes set as shared are encoded as any byte block and kept alive only while a node
// refers to them.
TEST(MsgPackNode, SharedBytesEncodeAsABlockAndHoldTheirOwner) {
  auto owner = std::make_shared<TBytes>(300000);
  for (std::size_t i = 0; i < owner->size(); ++i) (*owner)[i] = static_cast<std::uint8_t>(i * 13);
  TSimpleMsgPack shared;
  // The node keeps the owner alive and refers to a part of it, here from offset 5, so the block
  // need not start where the buffer does.
  shared.ForcePathObject("data")->SetAsSharedBytes(owner, std::span(*owner).subspan(5, 200000));
  TSimpleMsgPack copied;
  // The same bytes as a private copy, to compare with: the way they are held must not show in the
  // encoding.
  copied.ForcePathObject("data")->SetAsBytes(std::span(*owner).subspan(5, 200000));
  EXPECT_EQ(shared.GetO("data")->DataType(), TMsgPackType::mptBinary);
  EXPECT_EQ(shared.EncodeToBytes(), copied.EncodeToBytes());
  EXPECT_EQ(shared.EncodedSize(), copied.EncodedSize());
  // The test's pointer and the node's, so encoding has left no further reference behind.
  EXPECT_EQ(owner.use_count(), 2);
  // Clearing the root drops its child, and with it the hold on the owner.
  shared.clear();
  EXPECT_EQ(owner.use_count(), 1);
}

// A gathered encoding is the plain encoding cut into pieces: the large shared blocks (in
// maps, in arrays, first, last) point at the caller's bytes, small ones are copied, and a
// scratch buffer used before (longer, with old bytes) gives the same pieces.
TEST(MsgPackEncode, GatheredPiecesJoinToTheEncodingAndPointAtSharedBlocks) {
  auto owner = std::make_shared<TBytes>(200000);
  for (std::size_t i = 0; i < owner->size(); ++i) (*owner)[i] = static_cast<std::uint8_t>(i * 7);
  // Starts at offset 3, so a piece that pointed to the start of the owner would give other bytes.
  const std::span<const std::uint8_t> large = std::span<const std::uint8_t>(*owner).subspan(3, 65536);
  const std::span<const std::uint8_t> small = std::span<const std::uint8_t>(*owner).subspan(0, 100);
  struct TCase {
    const char* Name;
    std::function<void(TSimpleMsgPack&)> Fill;
    // How many pieces must point into the owner's bytes instead of into the scratch buffer.
    std::size_t SharedPieces;
  };
  const std::vector<TCase> cases = {
      {"block last, as an upload block is",
       [&](TSimpleMsgPack& d) {
         d.SetS("catalog", "S01-U07\\A-K1");
         d.SetI("start", 65536);
         d.ForcePathObject("data")->SetAsSharedBytes(owner, large);
       },
       1},
      {"block first, then fields",
       [&](TSimpleMsgPack& d) {
         d.ForcePathObject("data")->SetAsSharedBytes(owner, large);
         d.SetB("eof", true);
       },
       1},
      {"two blocks, one in an array",
       [&](TSimpleMsgPack& d) {
         d.ForcePathObject("a")->SetAsSharedBytes(owner, large);
         TSimpleMsgPack* list = d.ForcePathObject("list");
         // Makes the node an array before blocks are added, since a fresh node would become a map.
         list->DecodeFromBytes(Hex("90"));
         list->Add().SetAsSharedBytes(owner, large.subspan(1000));
       },
       2},
      {"a small shared block is copied",
       [&](TSimpleMsgPack& d) { d.ForcePathObject("data")->SetAsSharedBytes(owner, small); }, 0},
      {"no block at all", [&](TSimpleMsgPack& d) { d.SetS("fileName", "40001.jpg"); }, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSimpleMsgPack document;
    c.Fill(document);
    // The second buffer is longer than the headers and fields need and full of AB, so old bytes
    // that got into a piece would show in the joined result.
    for (TBytes scratch : {TBytes{}, TBytes(300000, 0xAB)}) {
      std::vector<std::span<const std::uint8_t>> pieces;
      // The pieces refer to the scratch buffer and to the owner, so both must stay unchanged while
      // they are read.
      document.EncodeGathered(scratch, pieces);
      TBytes joined;
      std::size_t pointing = 0;
      for (const auto& piece : pieces) {
        joined.insert(joined.end(), piece.begin(), piece.end());
        // Counts the pieces that refer to the original block. A copied one lies in the scratch
        // buffer and is not counted.
        if (piece.data() >= owner->data() && piece.data() < owner->data() + owner->size()) ++pointing;
      }
      EXPECT_EQ(joined, document.EncodeToBytes());
      EXPECT_EQ(pointing, c.SharedPieces);
    }
  }
}

TEST(MsgPackDecode, FromAFileStream) {
  const auto path =
      std::filesystem::temp_directory_path() / ("msgpack_file_" + std::to_string(std::random_device{}()) + ".bin");
  {
    TFileStream file(path, TFileMode::Create);
    TSimpleMsgPack node;
    node.SetS("a.b", "c");
    node.EncodeToStream(file);
    // One byte behind the document, to show below that decoding from a file does not leave the
    // position past the value it read.
    const std::uint8_t tail = 0x07;
    file.WriteBuffer(&tail, 1);
  }
  {
    TFileStream file(path, TFileMode::OpenRead);
    TSimpleMsgPack node;
    node.DecodeFromStream(file);
    EXPECT_EQ(node.GetS("a.b"), "c");
    EXPECT_EQ(file.Position(), file.Size() - 1);
  }
  // Closed first: Windows removes no file that a stream has open.
  std::filesystem::remove(path);
}

// ---------------------------------------------------------------- streams

TEST(ByteStream, MemoryStreamReadWriteSeekAndSize) {
  TMemoryStream stream;
  stream.WriteBuffer("abc", 3);
  // A position past the end is allowed, and the next write fills the gap with zeros.
  stream.SetPosition(5);
  stream.WriteBuffer("z", 1);
  EXPECT_EQ(stream.Size(), 6u);
  EXPECT_EQ(TBytes(stream.View().begin(), stream.View().end()), (TBytes{'a', 'b', 'c', 0, 0, 'z'}));
  stream.SetPosition(1);
  char buffer[8] = {};
  // Read gives what there is, 5 of the 8 asked for, and 0 at the end. ReadBuffer below wants the
  // full count and raises when 2 of 3 are left.
  EXPECT_EQ(stream.Read(buffer, 8), 5u);
  EXPECT_EQ(stream.Read(buffer, 8), 0u);
  stream.SetPosition(4);
  EXPECT_THROW(stream.ReadBuffer(buffer, 3), EStreamReadError);
  // Shrinking pulls the position back to the new end.
  stream.SetSize(2);
  EXPECT_EQ(stream.Position(), 2u);
  // The regained bytes are zeros; the c that stood there before must not come back.
  stream.SetSize(4);
  EXPECT_EQ(TBytes(stream.View().begin(), stream.View().end()), (TBytes{'a', 'b', 0, 0}));

  // After the storage is handed out, a write must go to a copy, so that the holder goes on seeing
  // the a. Decoded blocks depend on this when their stream is reused.
  auto share = stream.ShareStorage();
  stream.SetPosition(0);
  stream.WriteBuffer("X", 1);
  EXPECT_EQ((*share)[0], 'a');
  EXPECT_EQ(stream.View()[0], 'X');
}

TEST_F(MsgPackFiles, FileStreamModes) {
  const auto path = FDirectory / "stream.bin";
  // Only Create makes a file; both open modes need an existing one.
  EXPECT_THROW(TFileStream(path, TFileMode::OpenRead), EFileOpenError);
  EXPECT_THROW(TFileStream(path, TFileMode::OpenReadWrite), EFileOpenError);
  {
    TFileStream file(path, TFileMode::Create);
    file.WriteBuffer("hello", 5);
    file.SetPosition(8);  // a write past the end fills the gap with zeros
    file.WriteBuffer("!", 1);
    EXPECT_EQ(file.Size(), 9u);
    EXPECT_EQ(file.Position(), 9u);
  }
  {
    // Opens without emptying the file, so the nine bytes are still there.
    TFileStream file(path, TFileMode::OpenReadWrite);
    EXPECT_EQ(file.Size(), 9u);
    file.SetPosition(1);
    file.WriteBuffer("EL", 2);
    file.SetPosition(0);
    char buffer[16] = {};
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 9u);
    // The length is given because the text contains zero bytes and would end at the first of them.
    EXPECT_EQ(std::string(buffer, 9), std::string("hELlo\0\0\0!", 9));
    EXPECT_THROW(file.ReadBuffer(buffer, 1), EStreamReadError);
    // Cuts the file and moves the position from 9 to the new end.
    file.SetSize(2);
    EXPECT_EQ(file.Size(), 2u);
    EXPECT_EQ(file.Position(), 2u);
  }
  TFileStream file(path, TFileMode::OpenRead);
  char buffer[4] = {};
  EXPECT_EQ(file.Read(buffer, 4), 2u);
  EXPECT_EQ(std::string(buffer, 2), "hE");
  EXPECT_EQ(file.Write("x", 1), 0u);  // read only
  // Write reports a refusal by returning 0, WriteBuffer raises.
  EXPECT_THROW(file.WriteBuffer("x", 1), EStreamWriteError);
  // Past the end a write would first fill the gap; on a read-only stream this must not happen
  // either, so the file still has 2 bytes at the end.
  file.SetPosition(10);
  EXPECT_EQ(file.Write("x", 1), 0u);
  EXPECT_THROW(file.SetSize(0), EStreamWriteError);
  EXPECT_EQ(std::filesystem::file_size(path), 2u);
}

}  // namespace
}  // namespace picserver
