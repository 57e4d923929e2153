// Interoperability with an independent MessagePack implementation (msgpack-cxx): our
// encoding reads back there as the same values, and theirs reads back here as the same tree.

#include <gtest/gtest.h>

#include <msgpack.hpp>

#include <cstring>
#include <random>
#include <string>

#include "message/msgpack.h"

namespace picserver {
namespace {

// In order: the largest array, map, string, binary and extension size, then the nesting depth that
// msgpack-cxx accepts; past one of them unpack throws. The largest block made here is 1 << 20
// bytes, far under the 16 << 20 allowed, while an extension with any payload would be refused.
const msgpack::unpack_limit kLimit(1 << 20, 1 << 20, 16 << 20, 16 << 20, 0, 300);

// Mixes UTF-8 sequences of one to four bytes, an empty text and a text holding the path delimiter.
// Drawn as map keys they also repeat, so duplicate and empty names occur in the documents.
const std::vector<std::string> kWords = {"fileName", "catalog", "图片",           "服务器",        "😀", "🎉x", "a",
                                         "",         "Ünïcödé", "日本語テキスト", "key.with.dots", "K"};

// Makes random documents in two ways from one seeded engine: Fill builds our tree, Pack writes
// straight to msgpack-cxx. What a round contains depends on the seed and on the draws before it,
// so an added draw changes the documents after it.
class TRandomDocuments {
 public:
  explicit TRandomDocuments(std::uint32_t aSeed) : FRandom(aSeed) {}

  std::uint64_t Next() { return FRandom(); }
  // Gives 0 to aBound - 1. A bound of 0 would divide by zero.
  std::size_t Below(std::size_t aBound) { return static_cast<std::size_t>(FRandom() % aBound); }

  std::string Text() {
    switch (Below(4)) {
      case 0:
        return kWords[Below(kWords.size())];
      case 1: {  // crosses the fixstr / str 8 / str 16 borders
        // Each pair lies on both sides of a header change; 65536 is the first length that needs
        // str 32. The letters are one byte each, so the count is also the encoded length.
        static const std::size_t sizes[] = {31, 32, 255, 256, 65535, 65536};
        return std::string(sizes[Below(6)], static_cast<char>('a' + Below(26)));
      }
      default: {
        std::string out;
        const auto count = Below(60);
        for (std::size_t i = 0; i < count; ++i) out += kWords[Below(kWords.size())];
        return out;
      }
    }
  }

  // Half of the draws take a value next to a change of integer width, where an encoder picks
  // another form; the rest are random.
  std::int64_t Integer() {
    static const std::int64_t edges[] = {
        0,   1,   127,  128,  255,  256,    65535,  65536,  4294967295,  4294967296,    INT64_MAX, -1,
        -32, -33, -127, -128, -129, -32767, -32768, -32769, -2147483647, -2147483648LL, INT64_MIN};
    if (Below(2) == 0) return edges[Below(std::size(edges))];
    // The shift keeps the sign and varies the width: by 0 the full 64 bits stay, by 63 only 0 or
    // -1 is left. Without it nearly all values would need the 64-bit form.
    return static_cast<std::int64_t>(Next()) >> Below(64);
  }

  // One block in five has a size from the table, around the bin 8, bin 16 and bin 32 borders or
  // far larger; the others have at most 599 bytes.
  TBytes Binary() {
    static const std::size_t sizes[] = {0, 1, 255, 256, 65535, 65536, 300000, 1 << 20};
    const auto size = Below(5) == 0 ? sizes[Below(std::size(sizes))] : Below(600);
    TBytes out(size);
    // One draw seeds a small linear congruential generator for the content, so a large block takes
    // no more draws from the engine than a small one. The top byte is used because the low bits of
    // such a generator repeat after short periods.
    auto state = Next();
    for (auto& b : out) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<std::uint8_t>(state >> 56);
    }
    return out;
  }

  void Fill(TSimpleMsgPack& aNode, int aDepth) {
    // Kinds 8 and 9 are the containers. Below depth 3 they can't be drawn, which ends the
    // recursion.
    const auto kind = Below(aDepth > 3 ? 8 : 10);
    switch (kind) {
      case 0:
        aNode.clear();
        break;
      case 1:
        aNode.SetAsString(Text());
        break;
      case 2:
        aNode.SetAsInteger(Integer());
        break;
      case 3:
        aNode.SetAsBoolean(Below(2) == 0);
        break;
      case 4:
        // A whole number below 2^20 in size, scaled by 2^-40 to 2^39, is exact in a double. No NaN
        // arises, which matters because Difference compares with == and a NaN equals nothing.
        aNode.SetAsFloat(std::ldexp(static_cast<double>(Next() % 1000000) - 500000, static_cast<int>(Below(80)) - 40));
        break;
      case 5:
        aNode.SetAsSingle(static_cast<float>(Below(100000)) / 64.0f - 700.0f);
        break;
      case 6:
      case 7:
        aNode.SetAsBytes(Binary());
        break;
      case 8: {
        const auto count = Below(20);
        for (std::size_t i = 0; i < count; ++i) Fill(aNode.Add(Text()), aDepth + 1);
        // Without children no Add has turned the node into a map, so the one-byte empty map is
        // decoded into it instead.
        if (count == 0) aNode.DecodeFromBytes(TBytes{0x80});
        break;
      }
      default: {
        // The node must be an array before the first Add, since adding to a fresh node makes it a
        // map.
        aNode.DecodeFromBytes(TBytes{0x90});
        const auto count = Below(18);
        for (std::size_t i = 0; i < count; ++i) Fill(aNode.Add(), aDepth + 1);
        break;
      }
    }
  }

  // The counterpart of Fill. A call writes exactly one complete value, and the containers rely on
  // that: their header announces a count, and that many values, or pairs of key and value, must
  // follow.
  void Pack(msgpack::packer<msgpack::sbuffer>& aPacker, int aDepth) {
    const auto kind = Below(aDepth > 3 ? 8 : 10);
    switch (kind) {
      case 0:
        aPacker.pack_nil();
        break;
      case 1: {
        const auto text = Text();
        aPacker.pack_str(static_cast<std::uint32_t>(text.size()));
        aPacker.pack_str_body(text.data(), static_cast<std::uint32_t>(text.size()));
        break;
      }
      case 2: {
        const auto value = Integer();
        // Values from 0 up go through either the unsigned or the signed entry point; negative ones
        // only through the signed one, as the cast would turn them into huge numbers.
        if (value >= 0 && Below(2) == 0)
          aPacker.pack_uint64(static_cast<std::uint64_t>(value));
        else
          aPacker.pack_int64(value);
        break;
      }
      case 3:
        Below(2) == 0 ? aPacker.pack_true() : aPacker.pack_false();
        break;
      case 4:
        aPacker.pack_double(static_cast<double>(Next() % 1000000) / 7.0);
        break;
      case 5:
        aPacker.pack_float(static_cast<float>(Below(100000)) / 3.0f);
        break;
      case 6:
      case 7: {
        const auto bytes = Binary();
        aPacker.pack_bin(static_cast<std::uint32_t>(bytes.size()));
        aPacker.pack_bin_body(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
        break;
      }
      case 8: {
        const auto count = static_cast<std::uint32_t>(Below(20));
        aPacker.pack_map(count);
        for (std::uint32_t i = 0; i < count; ++i) {
          const auto key = Text();
          aPacker.pack_str(static_cast<std::uint32_t>(key.size()));
          aPacker.pack_str_body(key.data(), static_cast<std::uint32_t>(key.size()));
          Pack(aPacker, aDepth + 1);
        }
        break;
      }
      default: {
        const auto count = static_cast<std::uint32_t>(Below(18));
        aPacker.pack_array(count);
        for (std::uint32_t i = 0; i < count; ++i) Pack(aPacker, aDepth + 1);
        break;
      }
    }
  }

 private:
  std::mt19937_64 FRandom;
};

// Copies by length, since the text has no terminator. The object must be a STR, because via is a
// union; the callers check the type first.
std::string Str(const msgpack::object& aObject) { return std::string(aObject.via.str.ptr, aObject.via.str.size); }

// Compares one of our nodes with the value msgpack-cxx read; returns the first difference.
std::string Difference(const TSimpleMsgPack& aNode, const msgpack::object& aObject, const std::string& aWhere) {
  auto differ = [&](const std::string& aWhat) { return aWhere + ": " + aWhat; };
  switch (aNode.DataType()) {
    // A node that was never set is encoded as nil, so both types expect the same.
    case TMsgPackType::mptUnknown:
    case TMsgPackType::mptNull:
      return aObject.type == msgpack::type::NIL ? "" : differ("expected nil");
    case TMsgPackType::mptMap: {
      if (aObject.type != msgpack::type::MAP) return differ("expected a map");
      if (aObject.via.map.size != static_cast<std::uint32_t>(aNode.Count())) return differ("map size");
      for (int i = 0; i < aNode.Count(); ++i) {
        // Entries are compared by position, not looked up by key, so order and duplicate names
        // have to survive too.
        const auto& entry = aObject.via.map.ptr[i];
        if (entry.key.type != msgpack::type::STR || Str(entry.key) != aNode.Items(i).Name()) return differ("key");
        auto inner = Difference(aNode.Items(i), entry.val, aWhere + "." + aNode.Items(i).Name());
        if (!inner.empty()) return inner;
      }
      return "";
    }
    case TMsgPackType::mptArray: {
      if (aObject.type != msgpack::type::ARRAY) return differ("expected an array");
      if (aObject.via.array.size != static_cast<std::uint32_t>(aNode.Count())) return differ("array size");
      for (int i = 0; i < aNode.Count(); ++i) {
        auto inner = Difference(aNode.Items(i), aObject.via.array.ptr[i], aWhere + "[" + std::to_string(i) + "]");
        if (!inner.empty()) return inner;
      }
      return "";
    }
    case TMsgPackType::mptString:
      return aObject.type == msgpack::type::STR && Str(aObject) == aNode.AsString() ? "" : differ("text");
    case TMsgPackType::mptInteger:
      // msgpack-cxx keeps integers in two types by sign, our node in one signed 64-bit value. The
      // cast compares the bits, so an unsigned value above INT64_MAX equals the negative number
      // our node holds for it.
      if (aObject.type == msgpack::type::POSITIVE_INTEGER)
        return static_cast<std::int64_t>(aObject.via.u64) == aNode.AsInteger() ? "" : differ("uint");
      if (aObject.type == msgpack::type::NEGATIVE_INTEGER)
        return aObject.via.i64 == aNode.AsInteger() ? "" : differ("int");
      return differ("expected an integer");
    case TMsgPackType::mptBoolean:
      return aObject.type == msgpack::type::BOOLEAN && aObject.via.boolean == aNode.AsBoolean() ? "" : differ("bool");
    // The width has to match as well: 1.5 read back as FLOAT32 is a difference here.
    case TMsgPackType::mptFloat:
      return aObject.type == msgpack::type::FLOAT64 && aObject.via.f64 == aNode.AsFloat() ? "" : differ("float 64");
    case TMsgPackType::mptSingle:
      // msgpack-cxx holds a FLOAT32 widened to double, and narrowing it again gives the original
      // float.
      return aObject.type == msgpack::type::FLOAT32 && static_cast<float>(aObject.via.f64) == aNode.AsSingle()
                 ? ""
                 : differ("float 32");
    case TMsgPackType::mptDateTime:
      // A date has no code of its own on the wire and travels as a float 64 of its day count.
      return aObject.type == msgpack::type::FLOAT64 && aObject.via.f64 == aNode.AsDateTime() ? "" : differ("date");
    case TMsgPackType::mptBinary: {
      const auto bytes = aNode.ValueBytes();
      // Sizes are compared first, so memcmp stays inside both blocks. An empty block skips it,
      // since memcmp must not get a null pointer even for length 0.
      return aObject.type == msgpack::type::BIN && aObject.via.bin.size == bytes.size() &&
                     (bytes.empty() || std::memcmp(aObject.via.bin.ptr, bytes.data(), bytes.size()) == 0)
                 ? ""
                 : differ("binary");
    }
  }
  return differ("unknown type");
}

TEST(MsgPackInterop, OurDocumentsReadBackInMsgpackCxx) {
  TRandomDocuments random(1);
  for (int round = 0; round < 80; ++round) {
    TSimpleMsgPack document;
    // At least one child, so that the root becomes a map; the children start at depth 1.
    const auto count = 1 + random.Below(12);
    for (std::size_t i = 0; i < count; ++i) random.Fill(document.Add(random.Text()), 1);
    const auto bytes = document.EncodeToBytes();
    auto handle = msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size(), nullptr, nullptr, kLimit);
    // An empty string means equal. Otherwise the text leads to the place from the root, as in
    // "$.catalog[2]: map size".
    ASSERT_EQ(Difference(document, handle.get(), "$"), "") << "round " << round;
  }
}

TEST(MsgPackInterop, MsgpackCxxDocumentsReadBackHere) {
  TRandomDocuments random(2);
  for (int round = 0; round < 80; ++round) {
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    random.Pack(packer, 0);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size());
    auto handle = msgpack::unpack(buffer.data(), buffer.size(), nullptr, nullptr, kLimit);

    TSimpleMsgPack fromBytes;
    // The count of bytes taken shows that the decoder read to the end, which a comparison of the
    // trees alone would not.
    ASSERT_EQ(fromBytes.DecodeFromBuffer(bytes), bytes.size());
    ASSERT_EQ(Difference(fromBytes, handle.get(), "$"), "") << "round " << round;

    // The same bytes again by way of a stream, which must end right behind the value.
    TMemoryStream stream(bytes);
    TSimpleMsgPack fromStream;
    fromStream.DecodeFromStream(stream);
    EXPECT_EQ(stream.Position(), bytes.size());
    ASSERT_EQ(Difference(fromStream, handle.get(), "$"), "") << "round " << round;

    // And our re-encoding is the same value to msgpack-cxx.
    const auto again = fromStream.EncodeToBytes();
    auto reread = msgpack::unpack(reinterpret_cast<const char*>(again.data()), again.size(), nullptr, nullptr, kLimit);
    // Values are compared, not bytes, because the encoders may choose different forms: -128 is D0
    // 80 there and D1 FF 80 here.
    ASSERT_TRUE(reread.get() == handle.get()) << "round " << round;
  }
}

TEST(MsgPackInterop, UploadBlockRequestBothWays) {
  TBytes data(1 << 20);
  // Mixing in the second byte of the index makes neighbouring runs of 256 bytes differ, so a block
  // shifted by 256 would not pass.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  // The count must match the pairs packed below: cmd, fileName, catalog, start, eof and data.
  packer.pack_map(6);
  packer.pack(std::string("cmd"));
  packer.pack_map(1);
  packer.pack(std::string("index"));
  packer.pack(2);
  packer.pack(std::string("fileName"));
  packer.pack(std::string("20261220101530123.jpg"));
  packer.pack(std::string("catalog"));
  packer.pack(std::string("S01-U07\\A-K123"));
  packer.pack(std::string("start"));
  // The low 32 bits are zero, so an offset cut to 32 bits would read 0.
  packer.pack(std::int64_t{3} << 32);
  packer.pack(std::string("eof"));
  packer.pack(true);
  packer.pack(std::string("data"));
  packer.pack_bin(static_cast<std::uint32_t>(data.size()));
  packer.pack_bin_body(reinterpret_cast<const char*>(data.data()), static_cast<std::uint32_t>(data.size()));

  TMemoryStream stream(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size()));
  TSimpleMsgPack request;
  request.DecodeFromStream(stream);
  EXPECT_EQ(request.GetI("cmd.index"), 2);
  EXPECT_EQ(request.GetS("fileName"), "20261220101530123.jpg");
  EXPECT_EQ(request.GetS("catalog"), "S01-U07\\A-K123");
  EXPECT_EQ(request.GetI("start"), std::int64_t{3} << 32);
  EXPECT_TRUE(request.GetB("eof"));
  EXPECT_EQ(request.GetO("data")->AsBytes(), data);

  // The reply is written into the request's own tree: the request fields and the block stay and
  // are encoded again beside the new __result map.
  request.SetB("__result.result", true);
  const auto reply = request.EncodeToBytes();
  auto handle = msgpack::unpack(reinterpret_cast<const char*>(reply.data()), reply.size(), nullptr, nullptr, kLimit);
  EXPECT_EQ(Difference(request, handle.get(), "$"), "");
}

}  // namespace
}  // namespace picserver
